// The shell around the pages: the tutorial card and its skip, and the
// machine's state in the header.
import { execFileSync } from 'node:child_process';

export default (kit) => {
  const { openPage, collect, watchFrames, pwned, lowContrast } = kit;
  const tutorialAnswered = (frames, from) => frames.until((sent) => sent.slice(from).some((f) => f.cmd === 'db_subscribe_pool_changes'
    && f.args.input.name === 'pool.userTutorialState' && f.reply !== null));
  const card = (page) => page.evaluate(() => {
    const t = document.querySelector('.tutorial');
    return t ? { step: t.dataset.step, count: t.querySelector('.tutorial-count').textContent, title: t.querySelector('h3').textContent } : null;
  });

  // The test's own sound server (PULSE_SERVER, set by the test) as pactl tells it.
  const pactl = (...args) => execFileSync('pactl', args, { encoding: 'utf8', timeout: 20000, env: kit.env }).trim();
  const sound = (page) => page.evaluate(() => ({
    summary: document.getElementById('system-sound').textContent,
    muted: document.getElementById('system-mute').getAttribute('aria-pressed'),
    volume: document.getElementById('system-volume').value,
  }));

  return {
    // The volume as a person changes it in the header reaches the sound
    // server, and a change made elsewhere shows in the header.
    volume: async () => {
      const page = await openPage('#/');
      const frames = await watchFrames(page);
      await page.waitForSelector('#system-sound');
      await page.click('#system-sound');
      await page.waitForSelector('#system-mute', { visible: true });
      const out = { start: await sound(page) };
      await page.click('#system-mute');
      await page.waitForFunction(() => document.getElementById('system-mute').getAttribute('aria-pressed') === 'true');
      // A drag of the slider ends in one change at 40.
      await page.$eval('#system-volume', (n) => {
        n.value = '40';
        n.dispatchEvent(new Event('input', { bubbles: true }));
        n.dispatchEvent(new Event('change', { bubbles: true }));
      });
      await frames.until((sent) => ['set_mute_command', 'set_volume_command'].every((c) => sent.some((f) => f.cmd === c && f.reply !== null)));
      out.sent = frames.sent.filter((f) => f.cmd.startsWith('set_')).map((f) => ({ cmd: f.cmd, args: f.args, reply: f.reply }));
      out.server = { mute: pactl('get-sink-mute', 'first'), volume: /\d+%/.exec(pactl('get-sink-volume', 'first'))?.[0] ?? null };
      out.afterPage = await sound(page);
      pactl('set-sink-mute', 'first', '0');
      pactl('set-sink-volume', 'first', '25%');
      await page.waitForFunction(() => document.getElementById('system-sound').textContent === 'Sound 25%');
      out.afterServer = await sound(page);
      out.low = (await page.evaluate(lowContrast, 4.5)).low.filter((l) => l.where.includes('system'));
      await collect(page);
      await page.close();
      return out;
    },

    // A first start shows the first step; "Next" moves on and is kept;
    // "Skip tutorial" takes the card away, and a reload does not bring it
    // back. Progress rows of a shape the tutorial does not know change nothing.
    tutorialSkip: async () => {
      const page = await openPage('#/');
      const frames = await watchFrames(page);
      await page.waitForSelector('.tutorial');
      const out = { first: await card(page) };
      await page.click('#tutorial-next');
      await page.waitForFunction(() => document.querySelector('.tutorial')?.dataset.step === 'contexts');
      out.second = await card(page);
      // Step 2 names the field where the screen has it.
      out.secondField = await page.evaluate(() => {
        const text = document.querySelector('.tutorial-text').textContent;
        const field = document.getElementById('new-context-title').getBoundingClientRect();
        const list = document.querySelector('ol.contexts').getBoundingClientRect();
        return { says: /field above the list/.test(text), above: field.bottom <= list.top };
      });
      out.low = (await page.evaluate(lowContrast, 4.5)).low.filter((l) => l.where.includes('tutorial'));
      // The skip is asked first; "Keep going" leaves the card and sends nothing.
      await page.click('#tutorial-skip');
      await page.waitForSelector('#tutorial-skip-dialog[open]');
      out.asked = await page.$eval('#tutorial-skip-dialog', (d) => ({
        text: d.querySelector('.dialog-text').textContent,
        buttons: [...d.querySelectorAll('button')].map((b) => b.textContent),
      }));
      out.dialogLow = (await page.evaluate(lowContrast, 4.5)).low.filter((l) => l.where.includes('dialog'));
      await page.click('#tutorial-skip-dialog .dialog-cancel');
      await page.waitForFunction(() => !document.querySelector('#tutorial-skip-dialog'));
      out.keptOnCancel = await card(page);
      await page.click('#tutorial-skip');
      await page.waitForSelector('#tutorial-skip-dialog[open]');
      await page.click('#tutorial-skip-dialog .dialog-confirm');
      await page.waitForFunction(() => !document.querySelector('.tutorial'));
      await page.waitForFunction(() => !document.getElementById('snackbar').hidden);
      out.snack = await page.$eval('#snackbar .snackbar-text', (n) => n.textContent);
      // The pool's change may take the card away before the mutation's reply
      // reaches the page, and the step's end is told only on that reply; a
      // reload before it would lose both.
      await frames.until((sent) => sent.filter((f) => f.cmd === 'db_execute_mutation' && f.args.input.name === 'tutorial.setEnabled')
        .some((f) => f.reply !== null) && sent.some((f) => f.cmd === 'analytics_capture' && f.args.event.event === 'tutorial_toggled'));
      out.sent = frames.sent.filter((f) => f.cmd === 'db_execute_mutation' && f.args.input.name.startsWith('tutorial.'))
        .map((f) => ({ name: f.args.input.name, args: f.args.input.args, reply: f.reply }));
      out.captured = frames.sent.filter((f) => f.cmd === 'analytics_capture').map((f) => f.args.event.event);
      const before = frames.sent.length;
      await page.reload({ waitUntil: 'load' });
      await page.waitForFunction(() => window.__BRINDLECOURT__ && window.__BRINDLECOURT__.connected());
      await tutorialAnswered(frames, before);
      // One frame after the pool's rows arrived.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      out.afterReload = await card(page);
      out.pwned = await pwned(page);
      await collect(page);
      await page.close();
      return out;
    },

    // Diagnostics starts a skipped tutorial over from its first step.
    tutorialRestart: async () => {
      const page = await openPage('#/status');
      await page.waitForSelector('#tutorial-restart');
      await page.click('#tutorial-restart');
      await page.waitForSelector('.tutorial');
      const out = { restarted: await card(page) };
      await page.waitForFunction(() => document.querySelector('.tutorial-setting [role="status"]').textContent !== '');
      out.said = await page.$eval('.tutorial-setting [role="status"]', (n) => n.textContent);
      await collect(page);
      await page.close();
      return out;
    },

    // The header says online or offline and what powers the machine; the
    // volume control shows only where there is a sound output; Diagnostics
    // says whether this build updates itself, and no update notice shows.
    systemState: async () => {
      const page = await openPage('#/status');
      await page.waitForSelector('#system-network');
      await page.waitForSelector('#system-battery');
      await page.waitForFunction(() => document.getElementById('update-state')?.textContent !== 'Loading…');
      const out = await page.evaluate(() => {
        const n = document.getElementById('system-network');
        const b = document.getElementById('system-battery');
        const header = document.querySelector('header').getBoundingClientRect();
        const account = document.querySelector('.account').getBoundingClientRect();
        return {
          network: { text: n.textContent, title: n.title, state: n.dataset.state },
          battery: { text: b.textContent, state: b.dataset.state },
          volume: !!document.getElementById('system-volume'),
          update: document.getElementById('update-state').textContent,
          check: !!document.getElementById('update-check'),
          notice: !!document.getElementById('update-notice'),
          accountInHeader: account.right <= header.right + 0.5,
        };
      });
      out.low = (await page.evaluate(lowContrast, 4.5)).low.filter((l) => l.where.includes('system') || l.where.includes('update'));
      await collect(page);
      await page.close();
      return out;
    },
  };
};
