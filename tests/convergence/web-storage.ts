// The interface's web storage for a device process: a Map written through to a
// JSON file at every change, so a device started again on the same files finds
// its account record and device id as the desktop program would. Imported before
// anything of the interface: the account record is restored when its module loads.
import { existsSync, readFileSync, renameSync, writeFileSync } from "node:fs";

const path = process.env.VELMOR_DEVICE_STORAGE;
if (!path) throw new Error("VELMOR_DEVICE_STORAGE is not set");

const items = new Map<string, string>();
if (existsSync(path)) {
  const stored: unknown = JSON.parse(readFileSync(path, "utf8"));
  if (typeof stored === "object" && stored !== null) {
    for (const [key, value] of Object.entries(stored)) if (typeof value === "string") items.set(key, value);
  }
}

function save(): void {
  // Written aside and renamed, so a device killed mid-write keeps the previous record.
  writeFileSync(`${path}.tmp`, JSON.stringify(Object.fromEntries(items)));
  renameSync(`${path}.tmp`, path!);
}

const storage: Storage = {
  get length() {
    return items.size;
  },
  key: (index) => [...items.keys()][index] ?? null,
  getItem: (key) => items.get(key) ?? null,
  setItem: (key, value) => {
    items.set(key, String(value));
    save();
  },
  removeItem: (key) => {
    if (items.delete(key)) save();
  },
  clear: () => {
    items.clear();
    save();
  },
};

Object.defineProperty(globalThis, "localStorage", { value: storage, configurable: true });
