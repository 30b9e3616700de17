// Component tests (a DOM environment) start with the owner at the terminal, so that nothing asks
// for an approver's PIN unless a test puts someone else on. Record tests run without a DOM and
// start with nobody known, as the records' own tests expect.
import { beforeEach } from "vitest";
import { resetTerminal, setTerminalAccount } from "../operator";

beforeEach(() => {
  if (typeof document === "undefined") return;
  try {
    globalThis.localStorage?.removeItem("velmor-billiard-terminal");
  } catch {
    // no web storage in this environment
  }
  resetTerminal();
  setTerminalAccount({ userId: "owner-1", name: "Owner", role: "owner" });
});
