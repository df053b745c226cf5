// The agent panel over the real application and the LLM peer: a question
// whose tool step waits on the person's approval (so it is seen running),
// the answer with the file it wrote linked to the preview, a stop, and what
// the core refuses.
//
// The core's events of what this engine cannot do itself (a page's context
// menu) are handed to the page's own bridge socket, as for "Ask AI".
import { catchSockets } from './ask_ai.mjs';

const log = (page) => page.evaluate(() => ({
  messages: Array.from(document.querySelectorAll('.agent-log > .agent-message')).map((m) => [m.dataset.role, m.querySelector('.agent-text')?.textContent ?? '']),
  steps: Array.from(document.querySelectorAll('.agent-step')).map((s) => [s.querySelector('.agent-step-name')?.textContent ?? '', s.dataset.running]),
  turns: Array.from(document.querySelectorAll('.agent-turn')).map((t) => t.dataset.state),
  artifacts: Array.from(document.querySelectorAll('a.agent-artifact')).map((a) => [a.textContent, a.getAttribute('href')]),
  prompt: document.getElementById('agent-prompt')?.value ?? null,
  error: document.querySelector('[data-error="agent"]')?.textContent ?? null,
}));
const peerRequests = async (origin) => (await (await fetch(origin + '/__control/requests')).json()).length;
const dropPath = (page, path) => page.evaluate((p) => {
  const data = new DataTransfer();
  data.setData('application/x-brindlecourt-path', p);
  const target = document.querySelector('.agent');
  target.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
  target.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
}, path);
const errorShown = (page) => page.waitForFunction(() => document.querySelector('[data-error="agent"]')?.textContent !== '');

export default (kit) => ({
  agentAsk: async () => {
    const { seed } = kit;
    const page = await kit.openPage('#/canvas/' + seed.agentContext);
    await page.evaluateOnNewDocument(catchSockets);
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected() && window.__askAiSockets.some((s) => s.readyState === 1));
    await page.waitForSelector('#open-agent');
    await page.click('#open-agent');
    // The provider's list, beside the agent's own model.
    await page.waitForSelector('.agent #agent-model option[value="claude-opus-5"]');
    const out = {
      hash: await page.evaluate(() => window.location.hash),
      models: await page.$$eval('#agent-model option', (o) => o.map((x) => [x.value, x.textContent])),
    };
    // The model is the agent's setting.
    await page.select('#agent-model', 'claude-opus-5');

    await page.type('#agent-prompt', seed.agentQuestion);
    await page.click('#agent-send');
    // The delete waits on the person: its step shows running meanwhile.
    await page.waitForSelector('.agent-request .agent-allow');
    out.whileAsked = await log(page);
    out.asked = await page.$eval('.agent-request p', (p) => p.textContent);
    await page.click('.agent-request .agent-allow');
    await page.waitForFunction(() => document.querySelectorAll('.agent-log > .agent-message').length === 2);
    await page.waitForSelector('a.agent-artifact');
    out.answered = await log(page);

    // A second question, stopped while its tool waits; the prompt stays.
    await page.type('#agent-prompt', 'and the other one?');
    await page.click('#agent-send');
    await page.waitForSelector('.agent-request .agent-deny');
    await page.waitForSelector('#agent-stop');
    await page.click('#agent-stop');
    await page.waitForSelector('.agent-turn[data-state="stopped"]');
    out.stopped = await log(page);
    // The core's turn ends on the refusal; its late answer is not shown.
    await page.click('.agent-request .agent-deny');
    await kit.until('the late answer', async () => (await peerRequests(seed.peer)) >= 5);

    // Refused: a blank question, a path that is no file, the picker outside
    // the agent's own window, a dropped file the core will not take from this window.
    await page.$eval('#agent-prompt', (t) => { t.value = ''; t.dispatchEvent(new Event('input', { bubbles: true })); });
    await page.type('#agent-prompt', '   ');
    await page.click('#agent-send');
    await errorShown(page);
    out.blank = (await log(page)).error;
    await dropPath(page, seed.agentFolder + '/no-such-file.txt');
    await page.waitForFunction(() => /could not be attached/.test(document.querySelector('[data-error="agent"]')?.textContent ?? ''));
    out.unreadable = (await log(page)).error;
    await page.click('#agent-attach');
    await page.waitForFunction(() => /picker/.test(document.querySelector('[data-error="agent"]')?.textContent ?? ''));
    out.picker = (await log(page)).error;
    await dropPath(page, seed.agentFolder + '/summary.md');
    await page.waitForSelector('.agent-attachments li');
    out.attached = await page.$$eval('.agent-attachments li', (l) => l.map((x) => x.firstChild.textContent.trim()));
    await page.$eval('#agent-prompt', (t) => { t.value = ''; t.dispatchEvent(new Event('input', { bubbles: true })); });
    await page.type('#agent-prompt', 'read the attached file');
    await page.click('#agent-send');
    await page.waitForSelector('.agent-turn[data-state="failed"]');
    out.refusedAttachment = await page.$eval('.agent-turn[data-state="failed"] [role="alert"]', (p) => p.textContent);
    out.afterRefusal = await log(page);
    // "Ask AI" from a page hands its text to the active context's question.
    await page.evaluate(() => {
      const ws = window.__askAiSockets.find((s) => s.readyState === 1);
      const payload = { tabId: 't1', action: 'askAi', text: 'picked words' };
      ws.dispatchEvent(new MessageEvent('message', { data: JSON.stringify({ event: 'text-selection-action-event', payload }) }));
    });
    await page.waitForSelector('#ask-ai-agent');
    await page.click('#ask-ai-agent');
    await page.waitForFunction(() => /picked words$/.test(document.getElementById('agent-prompt')?.value ?? ''));
    out.handed = { prompt: (await log(page)).prompt, notice: await page.evaluate(() => document.getElementById('ask-ai-notice') !== null) };
    out.pwned = await kit.pwned(page);
    return out;
  },
});
