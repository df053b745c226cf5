// The main page: shows what the native core tells it. Pages live below
// /w/<token>/, so relative URLs such as "invoke/<command>" carry the token.
(function () {
  "use strict";

  function show(id, text) {
    const element = document.getElementById(id);
    if (element) {
      element.textContent = text;
    }
  }

  show("log-level", String(window.__BRINDLECOURT_LOG_LEVEL__ ?? "unknown"));

  fetch("invoke/get_app_locale", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: "{}",
  })
    .then((response) => response.json())
    .then((answer) => {
      if ("ok" in answer) {
        show("locale", JSON.stringify(answer.ok));
      } else {
        show("locale", "error: " + JSON.stringify(answer.err));
      }
    })
    .catch((error) => show("locale", "unavailable: " + error));

  // Events pushed by the bridge script, when it forwards them as DOM events.
  window.addEventListener("brindlecourt-event", (event) => {
    const list = document.getElementById("events");
    if (!list) {
      return;
    }
    const item = document.createElement("li");
    item.textContent = JSON.stringify(event.detail);
    list.appendChild(item);
  });
})();
