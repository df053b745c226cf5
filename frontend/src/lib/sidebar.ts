// Which context the sidebar marks: the one whose page is shown (its canvas,
// a web app or split of it, its files, its agent; after the browser's Back
// too, which moves the page without a click), else the active one.
const CONTEXT_ROUTE = /^#\/(?:canvas|app|split|files|agent)\/([0-9a-fA-F-]{1,64})(?:[/?]|$)/;

export function markedContextId(at: string, active: string | null): string | null {
  const shown = CONTEXT_ROUTE.exec(at);
  return shown ? shown[1] : active;
}
