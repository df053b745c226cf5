// Uses of the mutation names and their arguments.
import type { Commands } from "../../src/bindings/bindings";

declare function invoke<K extends keyof Commands>(name: K, args: Commands[K]["args"]): Promise<Commands[K]["ok"]>;

export async function mutations(): Promise<void> {
  await invoke("db_execute_mutation", { input: { name: "appState.setActive", args: { id: "context-1" } } });
  await invoke("db_execute_mutation", { input: { name: "context.leaveContext", args: { contextId: "context-1" } } });
  // @ts-expect-error an unknown mutation name
  await invoke("db_execute_mutation", { input: { name: "appState.noSuchMutation", args: { id: "context-1" } } });
  // @ts-expect-error one mutation's name with another's arguments
  await invoke("db_execute_mutation", { input: { name: "appState.setActive", args: { contextId: "context-1" } } });
}
