// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useSqliteStore, type SqliteTestStore } from "../store/testing/sqlite-store";
import { resetLocalStore } from "../store/local-store";
import { runMigrations } from "../store/migrations";
import { useAuthState, AUTH_STORAGE_KEY } from "./auth-state";
import {
  canSubmit,
  completeSignIn,
  EMPTY_FIELDS,
  signInErrorText,
  type SignInFields,
  type SignInMode,
} from "./sign-in";
import { SYNC_STORAGE_KEY, registerSyncReset } from "./sync-reset";
import { ApiError } from "./http";
import { rowCounts, seedHall } from "../store/testing/hall-rows";
import { resetCloudModules, setAccount } from "./testing/fake-cloud";
import { WIPE_ORDER } from "../store/entities";

/** A row in every hall table, or none. */
const ALL_ONE = WIPE_ORDER.map(() => 1);
const ALL_ZERO = WIPE_ORDER.map(() => 0);

describe("form rules", () => {
  const ok: SignInFields = { name: "Al", businessName: "Q8", email: "a@b", password: "12345678", code: " 123456 " };
  const cases: [SignInMode, Partial<SignInFields>, boolean][] = [
    ["signIn", {}, true],
    ["signIn", { email: "owner.example.com" }, false],
    ["signIn", { password: "" }, false],
    ["signIn", { password: "x", name: "", businessName: "" }, true],
    ["signUp", {}, true],
    ["signUp", { password: "1234567" }, false],
    ["signUp", { name: "A" }, false],
    ["signUp", { name: "  A  " }, false],
    ["signUp", { businessName: " B " }, false],
    ["signUp", { email: "owner.example.com" }, false],
    ["confirm", { email: "no-at-sign", password: "" }, true],
    ["confirm", { code: "   " }, false],
  ];
  it.each(cases)("%s with %o may be submitted: %s", (mode, change, expected) => {
    expect(canSubmit(mode, { ...ok, ...change })).toBe(expected);
  });

  it("the error line is a text of the dictionaries, never the service's own message", () => {
    const error = (status: number, body: unknown) => new ApiError("x", "status", status, body);
    expect(
      signInErrorText(
        error(400, {
          code: "VALIDATION_FAILED",
          message: ["email must be a valid e-mail address", "password too short"],
        }),
      ),
    ).toBe("The server did not accept these fields: Email, Password");
    expect(
      signInErrorText(
        error(401, { statusCode: 401, message: "Invalid email or password", code: "INVALID_CREDENTIALS" }),
      ),
    ).toBe("Wrong e-mail or password.");
    const generic = "Something went wrong. Check your details and connection.";
    expect(signInErrorText(error(400, undefined))).toBe(generic);
    expect(signInErrorText(error(400, { message: 42 }))).toBe(generic);
    expect(signInErrorText(new ApiError("timed out", "timeout"))).toBe("The server did not answer in time. Try again.");
    expect(signInErrorText(new Error("database is locked"))).toBe(generic);
    expect(EMPTY_FIELDS.code).toBe("");
  });
});

describe("completing a sign-in", () => {
  let store: SqliteTestStore;
  const SYNC_STATE = { outbox: 2, lastSyncVersion: "1234", lastSyncAt: "2026-12-14T09:00:00.000Z" };
  const replyFor = (businessId: string) => ({
    accessToken: "acc",
    refreshToken: "ref",
    user: { id: "u", email: "u@hall.test", name: "U" },
    business: { id: businessId, name: "Hall", currency: "KZT" },
    role: "owner",
    permissions: ["x"],
    extra: "kept out",
  });
  const syncState = () => {
    const meta = Object.fromEntries(
      (store.db.prepare("SELECT key, value FROM sync_meta").all() as { key: string; value: string }[]).map((r) => [
        r.key,
        r.value,
      ]),
    );
    return {
      outbox: store.db.prepare("SELECT COUNT(*) FROM sync_outbox").pluck().get(),
      lastSyncVersion: meta.lastSyncVersion,
      lastSyncAt: meta.lastSyncAt,
    };
  };

  beforeEach(async () => {
    store = useSqliteStore();
    await runMigrations();
    seedHall(store.db, "biz-a", "a");
    for (const opId of ["o1", "o2"]) {
      store.db
        .prepare(
          "INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) VALUES (?, 'billiard_tables', 't-a', 'upsert', '{}', ?)",
        )
        .run(opId, SYNC_STATE.lastSyncAt);
    }
    store.db
      .prepare("INSERT INTO sync_meta (key, value) VALUES ('lastSyncVersion', ?), ('lastSyncAt', ?)")
      .run(SYNC_STATE.lastSyncVersion, SYNC_STATE.lastSyncAt);
    localStorage.setItem(SYNC_STORAGE_KEY, "{}");
  });

  afterEach(() => {
    store.close();
    resetLocalStore();
    resetCloudModules();
    registerSyncReset(undefined);
  });

  it("keeps everything when the same business signs in again", async () => {
    setAccount({ businessId: "biz-a" });
    await completeSignIn(replyFor("biz-a"));
    expect(rowCounts(store.db)).toEqual(ALL_ONE);
    expect(syncState()).toEqual(SYNC_STATE);
    expect(useAuthState.getState().accessToken).toBe("acc");
  });

  it.each([
    ["the account record names business A", "biz-a"],
    ["the record is signed out but the rows are A's", undefined],
  ])("wipes the hall and forgets the sync state when B signs in and %s", async (_what, held) => {
    setAccount({ businessId: held });
    await completeSignIn(replyFor("biz-b"));
    expect(rowCounts(store.db)).toEqual(ALL_ZERO);
    expect(syncState()).toEqual({ outbox: 0, lastSyncVersion: "0", lastSyncAt: SYNC_STATE.lastSyncAt });
    // Nothing of an older program's queue in web storage survives either.
    expect(localStorage.getItem(SYNC_STORAGE_KEY)).toBeNull();
    const s = useAuthState.getState();
    expect([s.accessToken, s.refreshToken, s.business?.id, s.role, s.permissions]).toEqual([
      "acc",
      "ref",
      "biz-b",
      "owner",
      ["x"],
    ]);
  });

  it("wipes the hall and resets the sync state in one transaction: a failure in either leaves both", async () => {
    setAccount({ businessId: "biz-a" });
    // The cursor cannot be written: the reset fails after the hall's rows were deleted.
    store.db.exec("CREATE TRIGGER no_cursor BEFORE UPDATE ON sync_meta BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    await expect(completeSignIn(replyFor("biz-b"))).rejects.toThrow("disk is full");
    expect(rowCounts(store.db)).toEqual(ALL_ONE);
    expect(syncState()).toEqual(SYNC_STATE);
    expect(useAuthState.getState().business?.id).toBe("biz-a");
  });

  it("tells a running sync engine to forget its copy of the state", async () => {
    const reset = vi.fn();
    registerSyncReset(reset);
    setAccount({ businessId: "biz-a" });
    await completeSignIn(replyFor("biz-b"));
    expect(reset).toHaveBeenCalledTimes(1);
    expect(syncState().outbox).toBe(0);
  });

  it("persists the refresh token and profile, never the access token", async () => {
    setAccount({ businessId: "biz-a" });
    await completeSignIn(replyFor("biz-a"));
    const persisted = localStorage.getItem(AUTH_STORAGE_KEY) ?? "";
    expect(persisted).toContain('"refreshToken":"ref"');
    expect(persisted).toContain("u@hall.test");
    expect(persisted).not.toContain('"acc"');
  });

  it.each([
    ["another business with unsent work: asked, declined", "biz-b", 2, false, 2],
    ["another business with unsent work: asked, confirmed", "biz-b", 2, true, 2],
    ["another business, nothing unsent: not asked", "biz-b", 0, false, undefined],
    ["the same business: not asked, nothing wiped", "biz-a", 2, false, undefined],
  ])("before a wipe, %s", async (_what, business, unsent, answer, asked) => {
    if (unsent === 0) store.db.exec("DELETE FROM sync_outbox");
    setAccount({});
    const confirmLoss = vi.fn(async () => answer);
    const stored = await completeSignIn(replyFor(business), confirmLoss);
    expect(confirmLoss.mock.calls.map((c) => (c as unknown[])[0])).toEqual(asked === undefined ? [] : [asked]);
    const wiped = business !== "biz-a" && (asked === undefined || answer);
    expect(stored).toBe(asked === undefined || answer);
    expect(rowCounts(store.db)).toEqual(wiped ? ALL_ZERO : ALL_ONE);
    expect(syncState().outbox).toBe(wiped ? 0 : unsent);
    expect(useAuthState.getState().business?.id ?? null).toBe(stored ? business : null);
  });

  it.each([
    ["no tokens", { business: { id: "b" } }],
    ["no business id", { accessToken: "a", refreshToken: "r", business: {} }],
    ["a text", "<html>"],
  ])("refuses a reply with %s and stores nothing", async (_what, reply) => {
    setAccount({ businessId: "biz-a" });
    await expect(completeSignIn(reply)).rejects.toMatchObject({ kind: "reply" });
    expect(rowCounts(store.db)).toEqual(ALL_ONE);
    expect(useAuthState.getState().accessToken).toBeNull();
  });
});
