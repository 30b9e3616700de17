#include "host/page_scripts.h"

namespace velmor::host {

// The page and the channel world share the DOM but no JavaScript objects, so calls and replies
// travel as JSON text in DOM events on the document. A page that is not ours never gets the
// channel-world script, so its events reach nothing.
const std::string_view page_bridge_script = R"JS((() => {
  if (window.__VELMOR_HOST__) return;
  const pending = new Map();
  let lastId = 0;
  document.addEventListener("velmor-host-reply", (event) => {
    if (typeof event.detail !== "string") return;
    const reply = JSON.parse(event.detail);
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value);
    else call.reject(reply.error);
  });
  // Resolves with the command's JSON result; rejects with the failure text, a plain string.
  const invoke = (cmd, args) =>
    new Promise((resolve, reject) => {
      const id = ++lastId;
      let detail;
      try {
        detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (error) {
        reject(`invalid args for command \`${String(cmd)}\`: ${error && error.message ? error.message : String(error)}`);
        return;
      }
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent("velmor-host-call", { detail }));
    });
  Object.defineProperty(window, "__VELMOR_HOST__", {
    value: Object.freeze({ invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";

const std::string_view channel_world_script = R"JS((() => {
  const channel = window.webkit.messageHandlers.velmor;
  const failureText = (error) =>
    typeof error === "string" ? error : error && typeof error.message === "string" ? error.message : String(error);
  const post = (cmd, args) => channel.postMessage(JSON.stringify({ cmd, args }));

  document.addEventListener("velmor-host-call", (event) => {
    if (typeof event.detail !== "string") return;
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch {
      return;
    }
    const answer = (detail) => document.dispatchEvent(new CustomEvent("velmor-host-reply", { detail }));
    // The host answers with the result's JSON text; it is spliced in unparsed.
    post(call.cmd, call.args).then(
      (json) => answer(`{"id":${Number(call.id)},"ok":true,"value":${json}}`),
      (error) => answer(JSON.stringify({ id: Number(call.id), ok: false, error: failureText(error) })),
    );
  });

  // Links that want a new browsing context go to the desktop's default handler instead.
  const openable = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event
      .composedPath()
      .find((el) => el instanceof Element && el.nodeName.toUpperCase() === "A" && el.hasAttribute("href"));
    if (!link) return;
    const raw = typeof link.href === "string" ? link.href : link.href && link.href.baseVal;
    let url;
    try {
      url = new URL(raw, document.baseURI);
    } catch {
      return;
    }
    const base = document.querySelector("base[target]");
    const target = link.getAttribute("target") || (base ? base.getAttribute("target") : "");
    if ((target === "_blank" || event.ctrlKey || event.shiftKey) && openable.includes(url.protocol)) {
      event.preventDefault();
      post("plugin:opener|open_url", { url: url.href }).catch((error) =>
        console.error("[opener]", failureText(error)),
      );
    }
  });
})();
)JS";

}  // namespace velmor::host
