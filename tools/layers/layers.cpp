/*
 * Builds one graph from the CMake files under the checked folders, then holds the sources against
 * it and reports forbidden includes and dependency cycles. `check` drives this in a fixed order:
 * all declarations are read before a source is judged, since a file may use a library whose folder
 * is listed later. Links of library targets are then folded into their DEPS, and `Checker` goes
 * through the sources in sorted order. On the way it notes the first allowed include behind each
 * pair of libraries, which `dependency_cycles` quotes afterwards as evidence.
 */
#include "tools/layers/layers.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

namespace bc::layers {
namespace {

namespace fs = std::filesystem;

// One call in a CMake file. The name is in lower case, because CMake ignores the case of command
// names; the arguments keep theirs.
struct Command {
    std::string name;
    std::vector<std::string> args;
};

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The commands of a CMake file with their arguments split as CMake splits
// them (quoted arguments whole, comments dropped). Only what the graph needs
// is kept.
Result<std::vector<Command>> parse_cmake(std::string_view text, const std::string& where) {
    // Other commands are still read to their closing parenthesis, so words among their arguments
    // are not taken for commands, and an unclosed one fails the file as well.
    static const std::set<std::string> wanted = {"bc_module", "add_executable", "target_link_libraries"};
    std::vector<Command> commands;
    std::size_t i = 0;
    auto skip_comment = [&] {
        while (i < text.size() && text[i] != '\n') ++i;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '#') {
            skip_comment();
            continue;
        }
        if (!is_word_char(c)) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && is_word_char(text[i])) ++i;
        std::string name = lower(std::string(text.substr(start, i - start)));
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        // A word without a parenthesis after it is no command. The character that ended the search
        // is not consumed, so a `#` there still starts a comment.
        if (i >= text.size() || text[i] != '(') continue;
        ++i;
        Command command{name, {}};
        std::string token;
        bool in_token = false;
        int depth = 0;
        bool closed = false;
        // `in_token`, not the token's length, says whether there is an argument, so a quoted empty
        // string is kept as an empty argument while a run of blanks adds nothing.
        auto end_token = [&] {
            if (in_token) command.args.push_back(std::move(token));
            token.clear();
            in_token = false;
        };
        while (i < text.size()) {
            const char d = text[i];
            // Blanks, parentheses and `#` lose their meaning between quotes. A backslash is
            // dropped and the character after it taken as it stands, so `\"` does not end the
            // argument. A quote that is never closed runs to the end of the text and ends in the
            // failure below.
            if (d == '"') {
                ++i;
                while (i < text.size() && text[i] != '"') {
                    if (text[i] == '\\' && i + 1 < text.size()) ++i;
                    token += text[i++];
                }
                ++i;
                in_token = true;
                continue;
            }
            if (d == '#' && !in_token) {
                skip_comment();
                continue;
            }
            if (d == ' ' || d == '\t' || d == '\n' || d == '\r') {
                end_token();
                ++i;
                continue;
            }
            // Only a closing parenthesis at depth 0 ends the command; inner ones stay part of the
            // tokens. `if(A AND (B OR C))` gives A, AND, (B, OR, C) with the last parenthesis of
            // the group still attached to C.
            if (d == '(') ++depth;
            if (d == ')') {
                if (depth == 0) {
                    end_token();
                    ++i;
                    closed = true;
                    break;
                }
                --depth;
            }
            token += d;
            in_token = true;
            ++i;
        }
        // An open command has taken in the rest of the file as arguments, so the declarations
        // after it are lost and the graph would be incomplete.
        if (!closed) return fail("{}: {}( is not closed", where, name);
        if (wanted.contains(command.name)) commands.push_back(std::move(command));
    }
    return commands;
}

// `deps` holds the declared DEPS and, once `check` has folded them in, the library's own links.
// Both lists may hold names that are no library of the graph, such as `fmt::fmt`; the walks skip
// these.
struct Library {
    std::string name;
    std::string folder;
    std::vector<std::string> deps;
    std::vector<std::string> test_deps;
};

struct Executable {
    std::string name;
    std::string folder;
};

// The libraries, executables and links declared under the checked folders.
struct Graph {
    // Keyed by the name with its `bc_` prefix. The map's sorted order decides where the cycle
    // search starts and so the order of the report.
    std::map<std::string, Library> libraries;
    // Folder (relative, generic form) to the library declared there.
    std::map<std::string, std::string> library_of_folder;
    // File (relative) to the executable that lists it.
    std::map<std::string, std::string> executable_of_file;
    // Folder to an executable whose sources are a variable: name as written.
    std::map<std::string, std::string> pattern_executable_of_folder;
    // Target, spelled as in the CMake file, to what it links. Repeated calls add to the same list,
    // and the target may be an executable, a library or a library's test program.
    std::map<std::string, std::vector<std::string>> links;
};

// Works on the text of the path alone: `src/a/../b/x.hpp` under the root becomes `src/b/x.hpp`,
// whether or not it exists. Map keys and source names have to go through the same spelling, or
// lookups would miss.
std::string relative_path_of(const fs::path& path, const fs::path& root) {
    return path.lexically_relative(root).lexically_normal().generic_string();
}

// `src/a/a.cpp` gives `src/a`. A name without a slash gives the empty string, which stands for the
// root and ends the climb in `library_owning`.
std::string parent_of(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

std::string stem_of(const std::string& file) { return fs::path(file).stem().string(); }

// Binary mode leaves line ends as they are. A carriage return does no harm to the readers:
// `parse_cmake` takes it as a blank, and `quoted_includes` stops at the closing quote before it.
Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read {}", path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Adds the declarations of one CMake file to the graph. Files arrive in no particular order, so
// the names in DEPS and links are stored without being looked up; they may belong to a library
// that is read later.
Result<void> read_declarations(Graph& graph, const fs::path& root, const std::string& folder, const std::string& text) {
    const std::vector<Command> commands = BC_TRY(parse_cmake(text, folder + "/CMakeLists.txt"));
    for (const Command& command : commands) {
        if (command.args.empty()) continue;
        if (command.name == "bc_module") {
            Library library;
            // The list that the last keyword opened, or null before a DEPS or TEST_DEPS and after
            // NAME. `NAME a DEPS bc_util TEST_DEPS bc_c` ends as name `bc_a`, deps `bc_util` and
            // test_deps `bc_c`.
            std::vector<std::string>* into = nullptr;
            for (const std::string& arg : command.args) {
                if (arg == "NAME" || arg == "DEPS" || arg == "TEST_DEPS") {
                    into = arg == "DEPS" ? &library.deps : arg == "TEST_DEPS" ? &library.test_deps : nullptr;
                    // The dash marks that the next argument is the name. It cannot be mistaken for
                    // a finished name, which starts with `bc_`, and if it is still there at the
                    // end, NAME had no value.
                    if (arg == "NAME") library.name = "-";
                    continue;
                }
                if (library.name == "-") {
                    library.name = "bc_" + arg;
                } else if (into != nullptr) {
                    into->push_back(arg);
                }
            }
            if (library.name.empty() || library.name == "-") {
                return fail("{}/CMakeLists.txt: bc_module without a NAME", folder);
            }
            // The folder is the key that decides which library owns a file, so two libraries in
            // one folder could not be told apart.
            if (graph.library_of_folder.contains(folder)) {
                return fail("{}/CMakeLists.txt: a second bc_module in one folder", folder);
            }
            library.folder = folder;
            graph.library_of_folder[folder] = library.name;
            // `std::move` is only a cast here, so the name is still intact when it is read as the
            // key.
            graph.libraries[library.name] = std::move(library);
        } else if (command.name == "add_executable") {
            const std::string& name = command.args[0];
            for (std::size_t k = 1; k < command.args.size(); ++k) {
                const std::string& source = command.args[k];
                // The variable is not expanded. For `add_executable(bench_${name} ${src})` in
                // `bench`, the folder is mapped to the literal `bench_${name}`, and `scope_of`
                // fills in the name for each file. `emplace` keeps the first such executable of a
                // folder.
                if (source.find("${") != std::string::npos) {
                    graph.pattern_executable_of_folder.emplace(folder, name);
                } else if (source != "WIN32" && source != "MACOSX_BUNDLE" && source != "EXCLUDE_FROM_ALL") {
                    graph.executable_of_file[relative_path_of(root / folder / source, root)] = name;
                }
            }
        } else if (command.name == "target_link_libraries") {
            auto& into = graph.links[command.args[0]];
            for (std::size_t k = 1; k < command.args.size(); ++k) {
                const std::string& arg = command.args[k];
                // The visibility words are dropped, so a private link counts the same as a public
                // one.
                if (arg != "PRIVATE" && arg != "PUBLIC" && arg != "INTERFACE") into.push_back(arg);
            }
        }
    }
    return {};
}

// Every library reachable from `from` through declared DEPS, `from` included
// when it is a library.
std::set<std::string> reachable(const Graph& graph, const std::vector<std::string>& from) {
    std::set<std::string> seen;
    std::vector<std::string> todo(from.begin(), from.end());
    while (!todo.empty()) {
        const std::string name = std::move(todo.back());
        todo.pop_back();
        const auto it = graph.libraries.find(name);
        // The lookup comes first, so names from outside the graph never enter the result. A name
        // that was already seen is not expanded again, which also ends the walk when the
        // dependencies form a cycle.
        if (it == graph.libraries.end() || !seen.insert(name).second) continue;
        todo.insert(todo.end(), it->second.deps.begin(), it->second.deps.end());
    }
    return seen;
}

using Adjacency = std::map<std::string, std::vector<std::string>>;

// For a library and one it depends on, the first "file:line" of the library
// that includes a header of the other.
using IncludeWitnesses = std::map<std::pair<std::string, std::string>, std::string>;

// Each cycle that a depth-first walk meets, as the path from the first node
// of the cycle back to it; nodes and edges are walked in sorted and declared
// order, so the report is stable.
std::vector<std::vector<std::string>> cycles(const Adjacency& edges) {
    std::vector<std::vector<std::string>> found;
    std::map<std::string, int> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    // A `std::function`, because the lambda has to call itself by name. `path` holds exactly the
    // nodes in state 1, in the order they were entered; a node not yet met reads as state 0.
    std::function<void(const std::string&)> visit = [&](const std::string& node) {
        state[node] = 1;
        path.push_back(node);
        if (const auto it = edges.find(node); it != edges.end()) {
            for (const std::string& next : it->second) {
                const int s = state[next];
                if (s == 0) {
                    visit(next);
                } else if (s == 1) {
                    // `next` is on the path, so the search finds it. With the path a, b, c and an
                    // edge from c to b, the result is b, c, b; the a that led there is cut off. A
                    // node that lists itself gives a, a.
                    std::vector<std::string> cycle(std::find(path.begin(), path.end(), next), path.end());
                    cycle.push_back(next);
                    found.push_back(std::move(cycle));
                }
            }
        }
        path.pop_back();
        // A finished node is not entered again, so a cycle reached by several ways in is not
        // reported once for each of them.
        state[node] = 2;
    };
    for (const auto& [node, next] : edges) {
        if (state[node] == 0) visit(node);
    }
    return found;
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += separator;
        out += name;
    }
    return out;
}

// The folder a library counts in when folders are compared: the first two
// parts (src/lib, bench/app), but three under src/plugins/ and platform/
// (src/plugins/db, platform/cef/chromium), where each folder is a component
// of its own and a cycle among them is as real as one among top folders.
std::string component_folder(const std::string& folder) {
    const bool deeper = folder.starts_with("src/plugins/") || folder.starts_with("platform/");
    // `end` is the slash after the parts counted so far. `src/plugins/db/sql` has slashes at 3, 11
    // and 14 and becomes `src/plugins/db`; `src/lib/json` stops at the second and becomes
    // `src/lib`. A folder with fewer parts, such as `bench`, is returned whole.
    std::size_t end = 0;
    for (int part = 0; part < (deeper ? 3 : 2); ++part) {
        end = folder.find('/', end == 0 ? 0 : end + 1);
        if (end == std::string::npos) return folder;
    }
    return folder.substr(0, end);
}

// Cycles among the libraries' declared DEPS, then among the component folders
// that those DEPS connect: a library of its own does not make src/lib usable
// from src/plugins/db when src/lib already uses src/plugins/db. Each edge of
// a folder cycle is named by the DEPS that make it and, when there is one, the
// first include that uses it.
std::vector<std::string> dependency_cycles(const Graph& graph, const IncludeWitnesses& includes) {
    Adjacency libraries;
    Adjacency folders;
    std::map<std::pair<std::string, std::string>, std::string> witness;
    for (const auto& [name, library] : graph.libraries) {
        auto& next = libraries[name];
        const std::string from = component_folder(library.folder);
        folders[from];
        for (const std::string& dep : library.deps) {
            const auto it = graph.libraries.find(dep);
            // A dependency may be listed twice, for instance in DEPS and again in a folded link.
            // Keeping both would report the same cycle twice.
            if (it == graph.libraries.end() || std::find(next.begin(), next.end(), dep) != next.end()) continue;
            next.push_back(dep);
            const std::string to = component_folder(it->second.folder);
            // An edge inside one component folder is left out, so splitting a folder into
            // libraries is no cycle by itself. Between two folders the first dependency found
            // stands for the edge, and later ones are not named.
            if (to == from || witness.contains({from, to})) continue;
            std::string because = name + " -> " + dep;
            // A dependency that no recorded include uses still makes an edge; it is then named
            // without a place.
            if (const auto used = includes.find({name, dep}); used != includes.end()) because += " at " + used->second;
            witness[{from, to}] = std::move(because);
            folders[from].push_back(to);
        }
    }
    std::vector<std::string> found;
    for (const std::vector<std::string>& cycle : cycles(libraries)) {
        found.push_back("cycle in the declared DEPS: " + joined(cycle, " -> "));
    }
    for (const std::vector<std::string>& cycle : cycles(folders)) {
        std::vector<std::string> because;
        // A cycle repeats its first folder at the end, so n entries have n - 1 edges. Each folder
        // edge was stored together with its witness, so `at` finds one.
        for (std::size_t k = 0; k + 1 < cycle.size(); ++k) because.push_back(witness.at({cycle[k], cycle[k + 1]}));
        found.push_back("cycle between folders: " + joined(cycle, " -> ") + " (" + joined(because, ", ") + ")");
    }
    return found;
}

bool is_test_code(const std::string& file) {
    const std::string stem = stem_of(file.substr(file.rfind('/') + 1));
    std::size_t start = 0;
    while (start <= stem.size()) {
        // `min` turns "no more underscores" into the end of the stem, which makes the last part
        // and then ends the loop. `a_test` is split into a and test and matches; `latest` is a
        // single part and does not.
        const std::size_t end = std::min(stem.find('_', start), stem.size());
        const std::string_view part = std::string_view(stem).substr(start, end - start);
        if (part == "test" || part == "testing") return true;
        start = end + 1;
    }
    return false;
}

// Files with other extensions are neither scanned nor counted in the report. The comparison is
// case-sensitive.
bool is_checked_source(const fs::path& path) {
    const std::string ext = path.extension().string();
    return ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".inc";
}

// The quoted includes of a source: line number and included text.
std::vector<std::pair<std::size_t, std::string>> quoted_includes(const std::string& text) {
    std::vector<std::pair<std::size_t, std::string>> out;
    std::istringstream lines(text);
    std::string line;
    std::size_t number = 0;
    // Lines are read as text with no preprocessing, so includes in both branches of an `#if`
    // count. Blanks are allowed on either side of the `#`, and includes in angle brackets are
    // passed over.
    while (std::getline(lines, line)) {
        ++number;
        std::string_view rest(line);
        auto skip_blanks = [&] {
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        };
        skip_blanks();
        if (!rest.starts_with('#')) continue;
        rest.remove_prefix(1);
        skip_blanks();
        if (!rest.starts_with("include")) continue;
        rest.remove_prefix(7);
        skip_blanks();
        if (!rest.starts_with('"')) continue;
        rest.remove_prefix(1);
        const std::size_t close = rest.find('"');
        if (close == std::string_view::npos) continue;
        out.emplace_back(number, std::string(rest.substr(0, close)));
    }
    return out;
}

// Judges sources against a finished graph. `includes()` is complete only after `check_file` has
// run for all sources, and it names the first include of each pair only if they came in sorted
// order.
class Checker {
public:
    Checker(const fs::path& root, Graph graph) : m_root(root), m_graph(std::move(graph)) {}

    // What is wrong with a file's includes goes to `findings`; the returned failure is kept for a
    // file that cannot be read.
    Result<void> check_file(const std::string& file, std::vector<std::string>& findings) {
        const std::string text = BC_TRY(read_file(m_root / file));
        const std::optional<std::pair<std::string, std::set<std::string>>> scope = scope_of(file);
        if (!scope) {
            findings.push_back(fmt::format("{}: no library or executable builds this file", file));
            return {};
        }
        for (const auto& [line, included] : quoted_includes(text)) {
            const std::optional<std::string> target = resolve(file, included);
            // The file's own folder is let through before ownership is looked at, so neighbours
            // may include each other even when one is built by an executable and the other by a
            // library.
            if (!target || parent_of(*target) == parent_of(file)) continue;
            const std::optional<std::string> owner = library_owning(*target);
            if (!owner) {
                findings.push_back(fmt::format("{}:{}: #include \"{}\" is in no library", file, line, included));
            } else if (!scope->second.contains(*owner)) {
                findings.push_back(fmt::format("{}:{}: #include \"{}\" is in {}, which {} does not depend on", file,
                                               line, included, *owner, scope->first));
            } else if (*owner != scope->first && m_graph.libraries.contains(scope->first)) {
                m_includes.emplace(std::pair{scope->first, *owner}, fmt::format("{}:{}", file, line));
            }
        }
        return {};
    }

    const Graph& graph() const { return m_graph; }
    const IncludeWitnesses& includes() const { return m_includes; }

private:
    // As the compiler searches: beside the file, then src/, then the root.
    std::optional<std::string> resolve(const std::string& file, const std::string& included) const {
        const std::string folder = parent_of(file);
        // For `a/a.hpp` in `src/a/a.cpp` this tries `src/a/a/a.hpp`, then finds `src/a/a.hpp`.
        // Paths that leave the root are skipped, and the error code keeps a failed lookup from
        // throwing.
        for (const fs::path& base : {m_root / folder, m_root / "src", m_root}) {
            const fs::path candidate = (base / included).lexically_normal();
            const std::string rel = relative_path_of(candidate, m_root);
            if (rel.starts_with("..")) continue;
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) return rel;
        }
        return std::nullopt;
    }

    // Climbs until a folder declares a library, so the nearest declaration wins: with one in
    // `src/a/api`, files there no longer belong to the library of `src/a`. The root, as the empty
    // string, is tried last.
    std::optional<std::string> library_owning(const std::string& file) const {
        std::string folder = parent_of(file);
        while (true) {
            if (const auto it = m_graph.library_of_folder.find(folder); it != m_graph.library_of_folder.end()) {
                return it->second;
            }
            if (folder.empty()) return std::nullopt;
            folder = parent_of(folder);
        }
    }

    std::vector<std::string> links_of(const std::string& target) const {
        const auto it = m_graph.links.find(target);
        return it == m_graph.links.end() ? std::vector<std::string>{} : it->second;
    }

    // The name of the file's library or executable, and the libraries its
    // includes may come from.
    std::optional<std::pair<std::string, std::set<std::string>>> scope_of(const std::string& file) const {
        // The order matters: a file listed by an executable belongs to it even inside a library's
        // folder, and a folder's pattern executable also comes before the library.
        if (const auto it = m_graph.executable_of_file.find(file); it != m_graph.executable_of_file.end()) {
            return std::pair{it->second, reachable(m_graph, links_of(it->second))};
        }
        if (const auto it = m_graph.pattern_executable_of_folder.find(parent_of(file));
            it != m_graph.pattern_executable_of_folder.end()) {
            const std::string& pattern = it->second;
            const std::size_t open = pattern.find("${");
            const std::size_t close = pattern.find('}', open);
            // With the pattern `bench_${name}` and `bench/x.cpp`, the text before the variable,
            // the stem and the text after it give `bench_x`. Its includes may use what is linked
            // to the pattern and what is linked to `bench_x` by its full name.
            const std::string name = pattern.substr(0, open) + stem_of(file) + pattern.substr(close + 1);
            std::vector<std::string> deps = links_of(pattern);
            const std::vector<std::string> own = links_of(name);
            deps.insert(deps.end(), own.begin(), own.end());
            return std::pair{name, reachable(m_graph, deps)};
        }
        const std::optional<std::string> library = library_owning(file);
        if (!library) return std::nullopt;
        const Library& declared = m_graph.libraries.at(*library);
        std::vector<std::string> deps = declared.deps;
        // The library itself is a starting point, so files in its subfolders may include each
        // other.
        deps.push_back(*library);
        if (!is_test_code(file)) return std::pair{*library, reachable(m_graph, deps)};
        deps.insert(deps.end(), declared.test_deps.begin(), declared.test_deps.end());
        const std::vector<std::string> test_extra = links_of(*library + "_tests");
        deps.insert(deps.end(), test_extra.begin(), test_extra.end());
        // The separate name shows in the findings that TEST_DEPS were already counted.
        return std::pair{*library + "_tests", reachable(m_graph, deps)};
    }

    fs::path m_root;
    Graph m_graph;
    IncludeWitnesses m_includes;
};

}  // namespace

Result<Report> check(const std::filesystem::path& root, const std::vector<std::string>& folders) {
    Graph graph;
    std::vector<std::string> sources;
    for (const std::string& folder : folders) {
        std::error_code ec;
        fs::recursive_directory_iterator it(root / folder, ec);
        if (ec) return fail("cannot list {}: {}", (root / folder).string(), ec.message());
        for (const fs::directory_entry& entry : it) {
            if (!entry.is_regular_file()) continue;
            const std::string rel = relative_path_of(entry.path(), root);
            if (entry.path().filename() == "CMakeLists.txt") {
                const std::string text = BC_TRY(read_file(entry.path()));
                BC_TRY(read_declarations(graph, root, parent_of(rel), text));
            } else if (is_checked_source(entry.path())) {
                sources.push_back(rel);
            }
        }
    }
    // Directory iteration has no specified order. Sorting fixes the order of the findings and
    // which include is the first for a pair of libraries.
    std::sort(sources.begin(), sources.end());

    // Folded links of library targets count as their declared dependencies.
    for (auto& [name, library] : graph.libraries) {
        // Has to wait until the whole tree is read, as the links may stand in another CMake file
        // than the library, and has to come before the graph is handed to the checker.
        if (const auto it = graph.links.find(name); it != graph.links.end()) {
            library.deps.insert(library.deps.end(), it->second.begin(), it->second.end());
        }
    }

    Report report;
    report.files = sources.size();
    // Counted here because the graph is moved away on the next line.
    report.libraries = graph.libraries.size();
    Checker checker(root, std::move(graph));
    for (const std::string& file : sources) {
        BC_TRY(checker.check_file(file, report.findings));
    }
    const std::vector<std::string> found_cycles = dependency_cycles(checker.graph(), checker.includes());
    report.findings.insert(report.findings.end(), found_cycles.begin(), found_cycles.end());
    return report;
}

std::string render(const Report& report) {
    std::string out;
    for (const std::string& finding : report.findings) {
        out += finding;
        out += '\n';
    }
    if (report.findings.empty()) {
        out += fmt::format(
            "layers: {} files in {} libraries include only what their declared dependencies give; "
            "the dependencies form no cycle\n",
            report.files, report.libraries);
    } else {
        out += fmt::format("layers: {} findings in {} files of {} libraries\n", report.findings.size(), report.files,
                           report.libraries);
    }
    return out;
}

}  // namespace bc::layers
