// A private X display for one test file: Xvfb picks a free display number itself
// (-displayfd), so parallel runs never collide.
import type { Readable } from "node:stream";
import { spawnTracked, type Spawned } from "./proc";

export interface XDisplay {
  /** The DISPLAY value, for example ":17". */
  display: string;
  stop(): Promise<void>;
}

export async function startXvfb({ size = "1280x800x24", timeoutMs = 15000 } = {}): Promise<XDisplay> {
  const xvfb: Spawned = spawnTracked(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
    { stdio: ["ignore", "pipe", "pipe", "pipe"] },
  );
  const fd3 = xvfb.child.stdio[3] as Readable;
  const number = await new Promise<string>((resolveNumber, reject) => {
    let text = "";
    const timer = setTimeout(
      () => reject(new Error(`Xvfb gave no display within ${timeoutMs} ms:\n${xvfb.output()}`)),
      timeoutMs,
    );
    fd3.on("data", (chunk: Buffer) => {
      text += chunk.toString("utf8");
      const match = /^(\d+)\n/.exec(text);
      if (match?.[1] !== undefined) {
        clearTimeout(timer);
        resolveNumber(match[1]);
      }
    });
    void xvfb.exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended (${code}) before it had a display:\n${xvfb.output()}`));
    });
  });
  return { display: `:${number}`, stop: () => xvfb.stop() };
}
