// Uses of the generated declarations: the right ones compile, and each line
// under @ts-expect-error must be refused (an unused directive fails too).
import type { Channel, Commands, Events, Rejection } from "../../src/bindings/bindings";

declare function invoke<K extends keyof Commands>(name: K, args: Commands[K]["args"]): Promise<Commands[K]["ok"]>;
declare function listen<E extends keyof Events>(event: E, handler: (payload: Events[E]) => void): void;
declare function openChannel<T>(): Channel<T>;

type UpdatesChannel = Commands["start_copy_job"]["args"]["onUpdate"];

export async function rightUses(): Promise<void> {
  const locale: "en" | "ru" = await invoke("get_app_locale", {});
  const tabs: Commands["list_tree_children"]["ok"] = await invoke("list_tree_children", { folderPath: "/tmp", limit: 5 });
  await invoke("list_tree_children", { folderPath: "/tmp" });
  await invoke("request_app_exit", { confirm: true, exitCode: null });
  await invoke("request_app_exit", { confirm: false });
  await invoke("keychain_set_secret", { key: "k", secret: [1, 2, 3] });
  const unit: null = await invoke("reboot", {});
  const refused: Rejection<"reboot"> = { code: 0, message: "coming soon" };
  const text: Rejection<"reboot"> = "invalid args `hibernate` for command `sleep`";
  const absent: Rejection<"get_app_locale"> = { code: 500, message: "get_app_locale is not available in this build" };
  const onUpdate: UpdatesChannel = openChannel();
  await invoke("start_copy_job", { request: { sourcePath: "/a", destinationPath: "/b" }, onUpdate });
  listen("audio-event", () => {});
  listen("search-progress-event", (payload: Events["search-progress-event"]) => void payload);
  void [locale, tabs, unit, refused, text, absent];
}

export async function wrongUses(): Promise<void> {
  // @ts-expect-error a key in the wrong case
  await invoke("list_tree_children", { folder_path: "/tmp" });
  // @ts-expect-error a missing required argument
  await invoke("request_app_exit", { exitCode: 1 });
  // @ts-expect-error an unknown command
  await invoke("no_such_command", {});
  // @ts-expect-error an argument of another type
  await invoke("keychain_set_secret", { key: "k", secret: "not bytes" });
  // @ts-expect-error a plain string where a channel goes
  await invoke("start_copy_job", { request: {}, onUpdate: "__CHANNEL__:1" });
  // @ts-expect-error an event name in CamelCase
  listen("SearchProgressEvent", () => {});
  // @ts-expect-error an unknown event name
  listen("no-such-event", () => {});
  // @ts-expect-error a refusal that is neither the declared error nor a text
  const refused: Rejection<"reboot"> = { code: "0" };
  // @ts-expect-error a command whose error is a text is not refused with an object
  const object: Rejection<"auth_logout"> = { code: 500, message: "auth_logout is not available in this build" };
  void [refused, object];
}
