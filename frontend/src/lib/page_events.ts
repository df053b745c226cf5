// What a web app's page reported (its loading, its address, a load's end),
// one line each in words for the web app's own view, not the events' data.

const ADDRESS_SHOWN = 200;

const shortened = (url: string) => (url.length > ADDRESS_SHOWN ? url.slice(0, ADDRESS_SHOWN - 1) + '…' : url);

type Data = Record<string, unknown>;

function words(name: string, d: Data): string | null {
  if (name === 'nav-state-event') {
    if (d.is_loading === true) return 'Loading the page…';
    const moves = [d.can_back === true ? 'Back' : null, d.can_forward === true ? 'Forward' : null].filter((m) => m !== null);
    return 'The page has loaded' + (moves.length > 0 ? '; ' + moves.join(' and ') + ' can be used' : '') + '.';
  }
  if (name === 'address-change-event') {
    return typeof d.new_url === 'string' && d.new_url !== '' ? 'Went to ' + shortened(d.new_url) + '.' : null;
  }
  if (name === 'end-load-event') {
    if (d.is_main_frame !== true) return null;
    const code = typeof d.status_code === 'number' ? d.status_code : 0;
    const url = typeof d.url === 'string' ? shortened(d.url) : 'the page';
    if (code >= 400) return 'The site answered ' + url + ' with an error (' + code + ').';
    return 'Loaded ' + url + '.';
  }
  return null;
}

// The line for one event, or null for one not worth a line.
export function pageEventWords(name: string, payload: unknown): string | null {
  const data = (payload as { data?: unknown } | null)?.data;
  if (!data || typeof data !== 'object') return null;
  return words(name, data as Data);
}
