/*
 * Carries command calls between page code and the host through two scripts that run in separate
 * JavaScript worlds. `invoke` numbers a call, keeps its resolve and reject functions in `pending`
 * and fires a call event. The channel script posts the JSON part to the host and fires a reply
 * event with the same number, which removes the entry and settles the promise. For call 7,
 * "7:null" resolves with null and "7!no file" rejects with "no file". Replies may arrive in any
 * order, and one whose number is not pending is ignored. The channel script also sends certain
 * link clicks to the opener command.
 */
#include "host/page_scripts.h"

namespace velmor::host {

// The page and the channel world share the DOM but no JavaScript objects, so calls and replies
// travel as text in DOM events on the document: a call is "<id> <JSON of {cmd, args}>", which the
// channel world posts on as it is; a reply is "<id>:<JSON result>" or "<id>!<failure text>". A page
// that is not ours never gets the channel-world script, so its events reach nothing.
const std::string_view page_bridge_script = R"JS((() => {
  if (window.__VELMOR_HOST__) return;
  const pending = new Map();
  let lastId = 0;
  document.addEventListener("velmor-host-reply", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    let at = 0;
    while (at < detail.length && detail.charCodeAt(at) >= 48 && detail.charCodeAt(at) <= 57) at++;
    const call = pending.get(Number(detail.slice(0, at)));
    if (!call) return;
    pending.delete(Number(detail.slice(0, at)));
    if (detail[at] === ":") {
      let value;
      try {
        value = JSON.parse(detail.slice(at + 1));
      } catch (error) {
        call.reject(`the host's answer could not be read: ${error && error.message ? error.message : String(error)}`);
        return;
      }
      call.resolve(value);
    } else {
      call.reject(detail.slice(at + 1));
    }
  });
  // Resolves with the command's JSON result; rejects with the failure text, a plain string.
  const invoke = (cmd, args) =>
    new Promise((resolve, reject) => {
      const id = ++lastId;
      let text;
      try {
        text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (error) {
        reject(`invalid args for command \`${String(cmd)}\`: ${error && error.message ? error.message : String(error)}`);
        return;
      }
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent("velmor-host-call", { detail: `${id} ${text}` }));
    });
  Object.defineProperty(window, "__VELMOR_HOST__", {
    value: Object.freeze({ invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";

// A call is split at its first space, so spaces inside the JSON survive; a missing space, an empty
// id or an id that is no safe integer drops the call without a reply. The click listener sits on
// window in the bubbling phase, so page handlers nearer the link run first and can keep a click by
// preventing its default. Taken over are primary-button clicks whose target is _blank, or with
// Ctrl or Shift held, for the listed schemes. openable_url checks the scheme again in the host, so
// a new scheme has to be added in both places.
const std::string_view channel_world_script = R"JS((() => {
  const channel = window.webkit.messageHandlers.velmor;
  const failureText = (error) =>
    typeof error === "string" ? error : error && typeof error.message === "string" ? error.message : String(error);
  const post = (cmd, args) => channel.postMessage(JSON.stringify({ cmd, args }));

  document.addEventListener("velmor-host-call", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const space = detail.indexOf(" ");
    const id = Number(detail.slice(0, space));
    if (space < 1 || !Number.isSafeInteger(id)) return;
    const answer = (text) => document.dispatchEvent(new CustomEvent("velmor-host-reply", { detail: text }));
    // The call is posted and the result's JSON text handed back as they come: the host reads the
    // call, the page reads the result, nothing here parses either.
    channel.postMessage(detail.slice(space + 1)).then(
      (json) => answer(`${id}:${json}`),
      (error) => answer(`${id}!${failureText(error)}`),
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
