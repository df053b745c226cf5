// "Ask AI" from a page's context menu while no context is active: the
// picked text is offered in a notice. The event the core sends is handed to
// the page's own bridge socket, for texts no page would give (markup, a
// pop-up's, one over the bound); everything else is the real application.
// The road from a real right-click is the pageMenu scenario's.
export const catchSockets = () => {
  const Real = window.WebSocket;
  window.__askAiSockets = [];
  window.WebSocket = class extends Real {
    constructor(...args) {
      super(...args);
      window.__askAiSockets.push(this);
    }
  };
};
const deliver = (page, payload) => page.evaluate((p) => {
  const ws = window.__askAiSockets.find((s) => s.readyState === 1);
  ws.dispatchEvent(new MessageEvent('message', { data: JSON.stringify({ event: 'text-selection-action-event', payload: p }) }));
}, payload);
const shown = (page) => page.evaluate(() => {
  const n = document.getElementById('ask-ai-notice');
  if (!n) return null;
  const r = n.getBoundingClientRect();
  return {
    title: n.querySelector('h2')?.textContent ?? null,
    intro: n.querySelector('p')?.textContent ?? null,
    text: n.querySelector('.ask-ai-text')?.textContent ?? null,
    status: n.querySelector('.ask-ai-status')?.textContent ?? null,
    inView: r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight,
  };
});

export default (kit) => ({
  askAi: async () => {
    const page = await kit.openPage('#/canvas/' + kit.seed.canvasContext);
    await page.evaluateOnNewDocument(catchSockets);
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected() && window.__askAiSockets.some((s) => s.readyState === 1));
    await page.waitForSelector('.canvas');
    const out = { before: await shown(page) };

    // Ignored: another action, and only white space.
    await deliver(page, { tabId: 't1', action: 'summarise', text: 'words' });
    await deliver(page, { tabId: 't1', action: 'askAi', text: ' \n\u2003 ' });
    out.ignored = await shown(page);

    const hostile = '<img src=x onerror="window.__pwned=9"> مرحبا 👋\nsecond line';
    await deliver(page, { tabId: 't1', action: 'askAi', text: '  ' + hostile + '  ' });
    await page.waitForSelector('#ask-ai-notice');
    out.first = await shown(page);
    out.pwned = await kit.pwned(page);

    // A pop-up's selection takes its place.
    await deliver(page, { tabId: null, action: 'askAi', text: 'from a pop-up' });
    await page.waitForFunction(() => document.querySelector('#ask-ai-notice .ask-ai-text')?.textContent === 'from a pop-up');
    out.popup = await shown(page);

    // By keyboard: from the text to "Copy text", which copies it.
    await page.focus('#ask-ai-notice .ask-ai-text');
    await page.keyboard.press('Tab');
    out.tabbedTo = await page.evaluate(() => document.activeElement?.id ?? null);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#ask-ai-notice .ask-ai-status')?.textContent !== '');
    out.copied = (await shown(page)).status;
    out.clipboard = await page.evaluate(() => window.__BRINDLECOURT__.invoke('clipboard_read', {}));
    out.contrast = {};
    for (const scheme of ['light', 'dark']) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
      out.contrast[scheme] = await page.evaluate(kit.lowContrast, 4.5);
    }
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

    // At the smallest window size it stays in view; Escape puts it aside.
    await page.setViewport({ width: 1024, height: 640 });
    await deliver(page, { tabId: 't1', action: 'askAi', text: 'x'.repeat(5000) });
    await page.waitForFunction(() => document.querySelector('#ask-ai-notice .ask-ai-text')?.textContent.length === 4096);
    out.small = await shown(page);
    out.smallText = out.small.text.length;
    delete out.small.text;
    await page.focus('#ask-ai-dismiss');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('ask-ai-notice'));
    out.afterEscape = await shown(page);
    await kit.collect(page);
    return out;
  },
});
