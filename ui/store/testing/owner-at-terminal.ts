// Unit tests start with the owner at the terminal, so that nothing asks for an approver's PIN
// unless a test puts someone else on.
import { beforeEach } from "vitest";
import { resetTerminal, setTerminalAccount } from "../operator";

beforeEach(() => {
  try {
    globalThis.localStorage?.removeItem("velmor-billiard-terminal");
  } catch {
    // no web storage in this environment
  }
  resetTerminal();
  setTerminalAccount({ userId: "owner-1", name: "Owner", role: "owner" });
});
