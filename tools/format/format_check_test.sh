#!/usr/bin/env bash
# scripts/format over a folder of its own: the check names the badly formed
# files (and only those) and fails; the formatter then writes the house form,
# which the check passes and a second run leaves as it is.
set -uo pipefail
root="$1"
format="$root/scripts/format"
command -v clang-format >/dev/null || command -v clang-format-14 >/dev/null || {
  echo "clang-format is not installed"
  [[ "${CI:-}" == true ]] && exit 1
  exit 77
}
work=$(mktemp -d /tmp/bc-format-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$root/.clang-format" "$work/"
mkdir -p "$work/sub"
fail() { echo "FAIL: $*"; exit 1; }

# The house form: four-space indent, case labels indented and kept on their
# line, a short if on one line, a call broken at 120 columns with its
# arguments under the first.
cat > "$work/good.cpp" <<'CPP'
namespace bc {

int pick(int kind, int value) {
    if (value < 0) return 0;
    switch (kind) {
        case 1: return value;
        default: break;
    }
    return combine_all_of_these_values(value, value + 1, value + 2, value + 3, value + 4, value + 5, value + 6,
                                       value + 7);
}

}  // namespace bc
CPP
printf 'namespace bc {\nint  pick(int kind,int value){\n  if(value<0)\n    return 0;\n  switch(kind){\n  case 1:\n    return value;\n  default:\n    break;\n  }\n  return combine_all_of_these_values(value, value + 1, value + 2, value + 3, value + 4, value + 5, value + 6, value + 7);\n}\n}  // namespace bc\n' > "$work/sub/bad.hpp"
# A file whose name only looks like C++ and a build folder are not the tree's sources.
mkdir -p "$work/build"
printf 'int  x ;\n' > "$work/build/generated.cpp"
printf 'int  x ;\n' > "$work/notes.cpp.txt"

# The front end's modules too, where Prettier is installed.
prettier=0
if [[ -x "$root/frontend/node_modules/.bin/prettier" ]]; then
  prettier=1
  mkdir -p "$work/frontend/src"
  printf "export const pick = (a: number) => {\n  return a > 0 ? 'yes' : 'no';\n};\n" > "$work/frontend/src/good.ts"
  printf 'export const pick = (a:number)=>{ return a>0 ? "yes" : "no" }\n' > "$work/frontend/src/bad.ts"
fi

out=$("$format" --check "$work" 2>&1); rc=$?
echo "$out"
[[ $rc -eq 1 ]] || fail "the check ended with $rc, not 1"
grep -qx '  sub/bad.hpp' <<<"$out" || fail "the check did not name sub/bad.hpp"
grep -q 'good.cpp\|generated.cpp\|notes.cpp.txt' <<<"$out" && fail "the check named a file that is formed or not a source"
if ((prettier)); then
  grep -qx '  frontend/src/bad.ts' <<<"$out" || fail "the check did not name frontend/src/bad.ts"
  grep -q 'good.ts' <<<"$out" && fail "the check named a formed module"
fi

"$format" "$work" || fail "the formatter failed"
diff <(sed '/^$/d' "$work/sub/bad.hpp") <(sed '/^$/d' "$work/good.cpp") || fail "the formatter did not write the house form"
[[ "$(cat "$work/build/generated.cpp")" == 'int  x ;' ]] || fail "the formatter changed a build folder's file"
if ((prettier)); then
  diff "$work/frontend/src/bad.ts" "$work/frontend/src/good.ts" || fail "the formatter did not write the module's house form"
fi

out=$("$format" --check "$work" 2>&1); rc=$?
[[ $rc -eq 0 ]] || fail "the check still fails after formatting ($rc): $out"
before=$(md5sum "$work/sub/bad.hpp")
"$format" "$work" || fail "the second run failed"
[[ "$(md5sum "$work/sub/bad.hpp")" == "$before" ]] || fail "a second run changed the file"
echo "1 passed, 0 failed"
