// Which context the sidebar marks: the one whose canvas the page shows (after
// the browser's Back too, which moves the page without a click), else the
// active one.
const CANVAS_ROUTE = /^#\/canvas\/([0-9a-fA-F-]{1,64})(?:[/?]|$)/;

export function markedContextId(at: string, active: string | null): string | null {
  const shown = CANVAS_ROUTE.exec(at);
  return shown ? shown[1] : active;
}
