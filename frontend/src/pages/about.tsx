// about.html: what the application is, its version, the engines it was built
// with and the licences of what it ships, and the way back.
import { useLayoutEffect, useState } from 'preact/hooks';
import { useGone } from '../shared';
import { core } from '../lib/core';

export interface AboutFacts {
  engines: { name: string; package: string; version: string | null }[];
  licences: { name: string; version: string | null; licence: string | null; text: string | null; where?: string }[];
}

// The facts file the build writes beside the page; null when it cannot be read.
export async function readAboutFacts(fetcher: typeof fetch = fetch): Promise<AboutFacts | null> {
  try {
    const reply = await fetcher('licences.json');
    if (!reply.ok) return null;
    const facts = (await reply.json()) as AboutFacts;
    return Array.isArray(facts?.engines) && Array.isArray(facts?.licences) ? facts : null;
  } catch {
    return null;
  }
}

export function About() {
  const [version, setVersion] = useState('…');
  const [facts, setFacts] = useState<AboutFacts | null | undefined>(undefined);
  const gone = useGone();
  useLayoutEffect(() => {
    core.appVersion().then(
      (v) => {
        if (!gone.current) setVersion(String(v));
      },
      () => {
        if (!gone.current) setVersion('unknown');
      },
    );
    void readAboutFacts().then((f) => {
      if (!gone.current) setFacts(f);
    });
  }, []);
  return (
    <>
      <header>
        <h1>About</h1>
      </header>
      <main>
        <p>
          Brindlecourt is a desktop workspace: contexts with a canvas of web apps, notes and files, a browser, messenger apps, an AI agent,
          search, file browsing and sync.
        </p>
        <dl class="about-facts">
          <dt>Version</dt>
          <dd id="about-version">{version}</dd>
          {(facts?.engines ?? []).map((e) => [<dt>{e.name}</dt>, <dd class="engine">{e.version ?? 'not installed at build time'}</dd>])}
        </dl>
        {facts === null ? <p class="error">The list of licences could not be read.</p> : null}
        {facts ? (
          <section class="licences">
            <h2>Licences</h2>
            <p>Brindlecourt ships these components under their own licences.</p>
            {facts.licences.map((l) => (
              <details class="licence">
                <summary>
                  {l.name}
                  {l.version ? ' ' + l.version : ''}
                  {l.licence ? ' · ' + l.licence : ''}
                </summary>
                {l.text ? <pre>{l.text}</pre> : <p>The full text is in {l.where ?? 'the package'}.</p>}
              </details>
            ))}
          </section>
        ) : null}
        <p>
          <a href="index.html">Back</a>
        </p>
      </main>
    </>
  );
}
