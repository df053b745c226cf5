// about.html: what the application is, and the way back.
export function About() {
  return (
    <>
      <header><h1>About</h1></header>
      <main>
        <p>
          Brindlecourt is a desktop workspace: contexts with a canvas of web apps, notes and files, a browser, messenger
          apps, an AI agent, search, file browsing and sync.
        </p>
        <p><a href="index.html">Back</a></p>
      </main>
    </>
  );
}
