// The one module that talks to the desktop host. The host injects
// `window.__VELMOR_HOST__` at document start into its own pages only; its
// presence is how the interface knows it runs inside the desktop program.

export type HostArgs = Record<string, unknown>;

interface HostChannel {
  invoke(cmd: string, args: HostArgs): Promise<unknown>;
}

declare global {
  interface Window {
    __VELMOR_HOST__?: HostChannel;
  }
}

function hostChannel(): HostChannel | undefined {
  if (typeof window === "undefined") return undefined;
  const host = window.__VELMOR_HOST__;
  return host !== undefined && host !== null && typeof host.invoke === "function" ? host : undefined;
}

export function isDesktopHost(): boolean {
  return hostChannel() !== undefined;
}

/** The text a host failure carries, whatever shape the channel rejected with. */
export function failureText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "object" && reason !== null && "message" in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  try {
    const json = JSON.stringify(reason);
    if (typeof json === "string") return json;
  } catch {
    // fall through to the plain text form
  }
  return String(reason);
}

/**
 * Calls a host command. Resolves with the command's JSON result; rejects with an
 * Error whose message is exactly the host's failure text.
 */
export async function invoke<T>(cmd: string, args: HostArgs = {}): Promise<T> {
  const host = hostChannel();
  if (host === undefined) {
    throw new Error(`The desktop host is not available for command ${cmd}`);
  }
  try {
    return (await host.invoke(cmd, args)) as T;
  } catch (reason) {
    if (reason instanceof Error) throw reason;
    throw new Error(failureText(reason), { cause: reason });
  }
}
