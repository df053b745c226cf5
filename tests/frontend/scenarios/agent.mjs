// The agent panel over the real application and the LLM peer, in the agent's
// own web view that the main page shows in a frame: a question whose tool
// step waits on the person's approval (so it is seen running), the answer
// with the file it wrote linked to the preview (shown by the main page), a
// stop, what the core refuses, and files attached by the picker and by drops.
//
// The core's events of what this engine cannot do itself (a page's context
// menu) are handed to the page's own bridge socket, as for "Ask AI".
import { rmSync } from 'node:fs';
import { catchSockets } from './ask_ai.mjs';

const log = (page) => page.evaluate(() => ({
  messages: Array.from(document.querySelectorAll('.agent-log > .agent-message')).map((m) => [m.dataset.role, m.querySelector('.agent-text')?.textContent ?? '']),
  steps: Array.from(document.querySelectorAll('.agent-step')).map((s) => [s.querySelector('.agent-step-name')?.textContent ?? '', s.dataset.running]),
  turns: Array.from(document.querySelectorAll('.agent-turn')).map((t) => t.dataset.state),
  artifacts: Array.from(document.querySelectorAll('a.agent-artifact')).map((a) => [a.textContent, a.getAttribute('href'), a.title]),
  prompt: document.getElementById('agent-prompt')?.value ?? null,
  error: document.querySelector('[data-error="agent"]')?.textContent ?? null,
}));
const peerRequests = async (origin) => (await (await fetch(origin + '/__control/requests')).json()).length;
// A file dragged from Files, or (`desktop`) from the desktop as a file: URI.
const dropPath = (page, path, desktop = false) => page.evaluate((p, fromDesktop) => {
  const data = new DataTransfer();
  if (fromDesktop) data.setData('text/uri-list', '# a comment line\r\nfile://' + p.split('/').map(encodeURIComponent).join('/') + '\r\n');
  else data.setData('application/x-brindlecourt-path', p);
  const target = document.querySelector('.agent');
  target.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
  target.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
}, path, desktop);
const errorShown = (page) => page.waitForFunction(() => document.querySelector('[data-error="agent"]')?.textContent !== '');

const chips = (frame) => frame.$$eval('.agent-attachments li', (l) => l.map((x) => x.firstChild.textContent.trim()));
const clearPrompt = (frame) => frame.$eval('#agent-prompt', (t) => { t.value = ''; t.dispatchEvent(new Event('input', { bubbles: true })); });

// The main page on a context's canvas, then its agent: the panel's frame once
// its own bridge is connected.
async function openAgent(kit, contextId, before = null) {
  const page = await kit.openPage('#/canvas/' + contextId);
  if (before) await before(page);
  await page.waitForSelector('#open-agent');
  await page.click('#open-agent');
  const frame = await (await page.waitForSelector('iframe.agent-frame:not([hidden])')).contentFrame();
  await frame.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected());
  await frame.waitForSelector('.agent #agent-model option');
  return { page, frame };
}

export default (kit) => ({
  agentAsk: async () => {
    const { seed } = kit;
    const { page, frame: panel } = await openAgent(kit, seed.agentContext, async (p) => {
      await p.evaluateOnNewDocument(catchSockets);
      await p.reload({ waitUntil: 'load' });
      await p.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected() && window.__askAiSockets.some((s) => s.readyState === 1));
    });
    // The provider's list, beside the agent's own model.
    await panel.waitForSelector('.agent #agent-model option[value="claude-opus-5"]');
    const out = {
      hash: await page.evaluate(() => window.location.hash),
      panelHash: await panel.evaluate(() => window.location.hash),
      models: await panel.$$eval('#agent-model option', (o) => o.map((x) => [x.value, x.textContent])),
    };
    // The model is the agent's setting.
    await panel.select('#agent-model', 'claude-opus-5');

    await panel.type('#agent-prompt', seed.agentQuestion);
    await panel.click('#agent-send');
    // The delete waits on the person: its step shows running meanwhile.
    await panel.waitForSelector('.agent-request .agent-allow');
    out.whileAsked = await log(panel);
    out.asked = await panel.$eval('.agent-request p', (p) => p.textContent);
    await panel.click('.agent-request .agent-allow');
    await panel.waitForFunction(() => document.querySelectorAll('.agent-log > .agent-message').length === 2);
    await panel.waitForSelector('a.agent-artifact');
    out.answered = await log(panel);

    // A second question, stopped while its tool waits; the prompt stays.
    await panel.type('#agent-prompt', 'and the other one?');
    await panel.click('#agent-send');
    await panel.waitForSelector('.agent-request .agent-deny');
    await panel.waitForSelector('#agent-stop');
    await panel.click('#agent-stop');
    await panel.waitForSelector('.agent-turn[data-state="stopped"]');
    out.stopped = await log(panel);
    // The core's turn ends on the refusal; its late answer is not shown.
    await panel.click('.agent-request .agent-deny');
    await kit.until('the late answer', async () => (await peerRequests(seed.peer)) >= 5);

    // Refused: a blank question, a path that is no file.
    await clearPrompt(panel);
    await panel.type('#agent-prompt', '   ');
    await panel.click('#agent-send');
    await errorShown(panel);
    out.blank = (await log(panel)).error;
    await dropPath(panel, seed.agentFolder + '/no-such-file.txt');
    await panel.waitForFunction(() => /could not be attached/.test(document.querySelector('[data-error="agent"]')?.textContent ?? ''));
    out.unreadable = (await log(panel)).error;

    // Forged messages, each well formed but from the wrong window: the panel
    // to itself, the main page to itself. Neither is heeded; the artifact's
    // own message, sent after them, is.
    const tag = 'brindlecourt-agent-panel';
    await page.evaluate(() => {
      window.__hashes = [];
      window.addEventListener('hashchange', () => window.__hashes.push(window.location.hash));
    });
    await panel.evaluate((t, c) => window.postMessage({ tag: t, kind: 'hand', contextId: c, text: 'forged' }, '*'), tag, seed.agentContext);
    await page.evaluate((t) => window.postMessage({ tag: t, kind: 'open', hash: '#/preview?path=%2Fetc%2Fpasswd' }, '*'), tag);
    // The artifact opens in the main page; back at the agent, the same panel.
    await panel.click('a.agent-artifact');
    await page.waitForFunction(() => window.location.hash.startsWith('#/preview?path='));
    out.previewHash = await page.evaluate(() => window.location.hash);
    out.panelHidden = await page.$eval('iframe.agent-frame', (f) => f.hidden);
    await page.goBack();
    await page.waitForSelector('iframe.agent-frame:not([hidden])');
    out.keptTurns = (await log(panel)).turns;
    out.afterForged = { prompt: (await log(panel)).prompt, firstHash: await page.evaluate(() => window.__hashes[0]) };

    // "Ask AI" from a page hands its text to the active context's question.
    await clearPrompt(panel);
    await panel.type('#agent-prompt', 'about this:');
    await page.evaluate(() => {
      const ws = window.__askAiSockets.find((s) => s.readyState === 1);
      const payload = { tabId: 't1', action: 'askAi', text: 'picked words' };
      ws.dispatchEvent(new MessageEvent('message', { data: JSON.stringify({ event: 'text-selection-action-event', payload }) }));
    });
    await panel.waitForFunction(() => /picked words$/.test(document.getElementById('agent-prompt')?.value ?? ''));
    out.handed = { prompt: (await log(panel)).prompt, notice: await page.evaluate(() => document.getElementById('ask-ai-notice') !== null) };
    // The search shortcut pressed in the panel opens the main page's search.
    await panel.focus('#agent-prompt');
    await page.keyboard.down('Control');
    await page.keyboard.press('k');
    await page.keyboard.up('Control');
    await page.waitForSelector('#search-overlay[open]');
    out.searchFromPanel = await panel.$eval('#agent-prompt', (t) => t.value);
    out.pwned = [await kit.pwned(page), await panel.evaluate(() => window.__pwned ?? null)];

    // Closed and idle, the panel's frame goes after a while; what was typed
    // comes back in the next one, with the chat's stored answer.
    await page.keyboard.press('Escape');
    await page.evaluate((c) => { window.location.hash = '#/canvas/' + c; }, seed.agentContext);
    await kit.until('the panel gone', async () => !(await page.evaluate(() => document.querySelector('iframe.agent-frame') !== null)), 60000);
    await page.click('#open-agent');
    const again = await (await page.waitForSelector('iframe.agent-frame:not([hidden])')).contentFrame();
    await again.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected());
    await again.waitForSelector('#agent-prompt');
    await again.waitForFunction(() => document.getElementById('agent-prompt').value !== '', { timeout: 10000 }).catch(() => {});
    out.rebuilt = { prompt: await again.$eval('#agent-prompt', (t) => t.value), fresh: again !== panel,
      panelHash: await again.evaluate(() => window.location.hash) };
    return out;
  },

  // Files attached in the panel: picked in the desktop's chooser, dragged from
  // Files, dragged from the desktop; one removed; then one that is gone
  // before the question goes.
  agentAttach: async () => {
    const { seed } = kit;
    const { page, frame: panel } = await openAgent(kit, seed.agentContext);
    const out = {};
    await panel.click('#agent-attach');
    await panel.waitForFunction(() => document.querySelectorAll('.agent-attachments li').length === 1);
    // One at a time, so that the chips stand in the order of the drops.
    const chipCount = (n) => panel.waitForFunction((k) => document.querySelectorAll('.agent-attachments li').length === k, {}, n);
    await dropPath(panel, seed.agentDropped);
    await chipCount(2);
    await dropPath(panel, seed.agentDesktop, true);
    await chipCount(3);
    await dropPath(panel, seed.agentRemoved);
    await chipCount(4);
    out.chips = await chips(panel);
    // A file manager's drop, as the browser hands it over: the page gets the
    // file but not its place, which only the application window can ask.
    const box = await (await panel.$('.agent')).boundingBox();
    const cdp = await page.target().createCDPSession();
    const data = { items: [], files: [seed.agentDesktop], dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop']) {
      await cdp.send('Input.dispatchDragEvent', { type, x: box.x + box.width / 2, y: box.y + box.height / 2, data });
    }
    await panel.waitForFunction(() => /application window/.test(document.querySelector('[data-error="agent"]')?.textContent ?? ''));
    out.fileManagerDrop = {
      error: await panel.$eval('[data-error="agent"]', (p) => p.textContent),
      chips: await chips(panel),
      held: await page.evaluate(() => globalThis.__brindlecourtDrops?.size ?? 0),
    };
    await cdp.detach();
    await panel.click('.agent-attachments li:last-child button');
    out.afterRemove = await chips(panel);
    out.removeLabel = await panel.$eval('.agent-attachments li button', (b) => b.getAttribute('aria-label'));
    await panel.type('#agent-prompt', 'what do these say?');
    await panel.click('#agent-send');
    await panel.waitForFunction(() => document.querySelectorAll('.agent-log > .agent-message').length === 2);
    out.answered = await log(panel);
    out.chipsAfter = await panel.$$eval('.agent-attachments li', (l) => l.length);

    // Gone between the drop and the question: the core's words, the question kept.
    await dropPath(panel, seed.agentGone);
    await panel.waitForFunction(() => document.querySelectorAll('.agent-attachments li').length === 1);
    rmSync(seed.agentGone);
    await panel.type('#agent-prompt', 'and this one?');
    await panel.click('#agent-send');
    await panel.waitForSelector('.agent-turn[data-state="failed"]');
    out.gone = await panel.$eval('.agent-turn[data-state="failed"] [role="alert"]', (p) => p.textContent);
    out.afterGone = { ...(await log(panel)), chips: await chips(panel) };
    return out;
  },

  // No agent yet: the panel leads to the providers' settings, where a
  // provider is refused with the core's words, then connected with its key
  // in the keyring (the peer lists its models only for that key), renamed,
  // given a wrong key and the right one again, and removed after a question.
  agentProviders: async () => {
    const { seed } = kit;
    const page = await kit.openPage('#/canvas/' + seed.agentContext);
    await page.waitForSelector('#open-agent');
    await page.click('#open-agent');
    let panel = await (await page.waitForSelector('iframe.agent-frame:not([hidden])')).contentFrame();
    await panel.waitForSelector('.agent-none #agent-connect');
    const out = { none: await panel.$eval('.agent-none', (p) => p.textContent) };
    await panel.click('#agent-connect');
    await page.waitForFunction(() => window.location.hash === '#/settings/providers');
    await page.waitForSelector('.providers-empty');
    out.hash = await page.evaluate(() => window.location.hash);

    const formError = () => page.$eval('[data-error="provider-form"]', (p) => p.textContent);
    const waitFormError = () => page.waitForFunction(() => document.querySelector('[data-error="provider-form"]')?.textContent !== '');
    const setField = (selector, value) => page.$eval(selector, (el, v) => {
      el.value = v;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, value);
    // Refused by the core, with its words; what was typed stays.
    await page.click('#provider-connect');
    await waitFormError();
    out.blank = await formError();
    await setField('#provider-name', 'Work');
    await setField('#provider-endpoint', 'ftp://127.0.0.1/v1');
    await page.type('#provider-key', seed.agentSecret);
    await page.click('#provider-connect');
    await page.waitForFunction((before) => {
      const now = document.querySelector('[data-error="provider-form"]')?.textContent ?? '';
      return now !== '' && now !== before;
    }, {}, out.blank);
    out.refused = await formError();
    out.kept = await page.$$eval('.provider-form input', (l) => l.map((i) => i.value));
    out.keyHidden = await page.$eval('#provider-key', (i) => i.type);

    await setField('#provider-endpoint', seed.peerBase);
    await page.click('#provider-connect');
    await page.waitForSelector('.provider');
    const rows = () => page.$$eval('.provider', (l) => l.map((r) => [r.querySelector('.provider-name'), ...r.querySelectorAll('.provider-details > span')].map((x) => x.textContent)));
    out.connected = await rows();
    out.cleared = await page.$$eval('.provider-form input', (l) => l.map((i) => i.value));

    await page.click('.provider-edit');
    await page.$eval('.provider-edit-name', (el) => { el.value = 'Work model'; el.dispatchEvent(new Event('input', { bubbles: true })); });
    await page.click('.provider-save');
    await page.waitForFunction(() => document.querySelector('.provider-name')?.textContent === 'Work model');
    out.renamed = await rows();

    // The panel lists the provider's models, asked with the key.
    const openPanel = async () => {
      await page.evaluate((ctx) => { window.location.hash = '#/canvas/' + ctx; }, seed.agentContext);
      await page.waitForSelector('#open-agent');
      await page.click('#open-agent');
      panel = await (await page.waitForSelector('iframe.agent-frame:not([hidden])')).contentFrame();
    };
    await openPanel();
    await panel.waitForSelector('#agent-model option[value="claude-opus-5"]');
    out.models = await panel.$$eval('#agent-model option', (l) => l.map((o) => o.value));
    out.agentName = await panel.$eval('#agent-pick option', (o) => o.textContent);

    // A wrong key: the provider refuses, the panel says so and asks again on request.
    const replaceKey = async (key) => {
      await page.evaluate(() => { window.location.hash = '#/settings/providers'; });
      await page.waitForSelector('.provider-replace-key');
      await page.click('.provider-replace-key');
      await page.type('.provider-key-form input', key);
      await page.click('.provider-save-key');
      await page.waitForFunction(() => !document.querySelector('.provider-key-form'));
    };
    await replaceKey('sk-wrong');
    await openPanel();
    await panel.waitForSelector('#agent-models-again');
    await panel.click('#agent-models-again');
    await panel.waitForFunction(() => /401/.test(document.querySelector('[data-error="agent-settings"]')?.textContent ?? ''));
    out.wrongKey = await panel.$eval('[data-error="agent-settings"]', (p) => p.textContent);
    await replaceKey(seed.agentSecret);
    await openPanel();
    await panel.click('#agent-models-again');
    await panel.waitForFunction(() => document.querySelector('[data-error="agent-settings"]')?.hidden === true
      && document.querySelector('#agent-model option[value="claude-opus-5"]'));
    out.rightKeyAgain = await panel.$$eval('#agent-model option', (l) => l.map((o) => o.value));

    await page.evaluate(() => { window.location.hash = '#/settings/providers'; });
    await page.waitForSelector('.provider-remove');
    await page.click('.provider-remove');
    await page.waitForSelector('#provider-remove-dialog[open]');
    out.question = await page.$eval('#provider-remove-dialog .dialog-text', (p) => p.textContent);
    await page.click('#provider-remove-dialog .dialog-confirm');
    await page.waitForSelector('.providers-empty');
    await openPanel();
    await panel.waitForSelector('.agent-none');
    out.removed = await panel.$eval('.agent-none', (p) => p.textContent);
    return out;
  },
});
