// The statistics consent as a person meets it: the one-line question in the
// sidebar while undecided, its answer written and the question gone, and the
// same choice on the Diagnostics page. With a capture address configured
// (seed.capturePeer), nothing arrives there before Allow, and app_launched
// after it.
export default (kit) => {
  const { openPage, collect, go, until } = kit;
  const peerEvents = async () => {
    if (!kit.seed.capturePeer) return [];
    const batches = await (await fetch(kit.seed.capturePeer + '/control/batches')).json();
    return batches.flatMap((b) => b.events.map((e) => e.event));
  };
  const peerConnections = async () => {
    if (!kit.seed.capturePeer) return 0;
    return (await (await fetch(kit.seed.capturePeer + '/control/connections')).json()).count;
  };
  const stateText = (page) => page.$eval('#consent-state', (n) => n.textContent).catch(() => null);

  return {
    consent: async () => {
      const page = await openPage('#/');
      await until('the consent question', () => page.$('.consent-question'));
      const question = await page.$eval('.consent-question p', (n) => n.textContent);
      // Reachable by keyboard: the Allow button takes the focus.
      const focusable = await page.$eval('.consent-question .consent-allow', (b) => { b.focus(); return document.activeElement === b; });
      await go(page, '#/status');
      // The setting reads the consent's pool first ("Loading…").
      const undecided = await until('the consent setting', async () => {
        const text = await stateText(page);
        return text && text !== 'Loading…' ? text : null;
      });
      await go(page, '#/');
      await until('the question again', () => page.$('.consent-question'));
      // A while for anything that would leave too early.
      await new Promise((r) => setTimeout(r, 2500));
      const beforeAllow = { events: await peerEvents(), connections: await peerConnections() };

      await page.click('.consent-question .consent-allow');
      await until('the question to go', async () => !(await page.$('.consent-question')));
      const sent = kit.seed.capturePeer ? await until('app_launched at the capture peer', async () => {
        const names = await peerEvents();
        return names.includes('app_launched') ? names : null;
      }) : [];

      await go(page, '#/status');
      await until('the setting shows the grant', async () => (await stateText(page)) === 'Shared.');
      const allowed = await stateText(page);
      await page.click('.consent-setting .consent-decline');
      await until('the setting shows the denial', async () => (await stateText(page)) === 'Not shared.');
      const declined = await stateText(page);
      await go(page, '#/');
      await new Promise((r) => setTimeout(r, 300));
      const questionAfter = !!(await page.$('.consent-question'));
      await collect(page);
      return { question, focusable, undecided, beforeAllow, sent, allowed, declined, questionAfter };
    },
  };
};
