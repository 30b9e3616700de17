// The persisted account record that seeds a signed-in program in the end-to-end tests and
// the benchmarks: what the interface keeps under "velmor-billiard-auth" after a sign-in, so a
// started program restores it and opens the hall (offline when the cloud does not answer).
// Plain JavaScript so that the benchmarks' Node scripts can import it; the types are in
// account-record.d.mts.

export const AUTH_STORAGE_KEY = "velmor-billiard-auth";

/**
 * The record for `businessId`. The device id is left to the program unless given (a
 * test that compares devices gives its own).
 */
export function accountRecord({
  businessId,
  businessName = "Cue Club",
  currency = "KZT",
  refreshToken = "e2e-refresh",
  user = { id: "u1", email: "owner@hall.example", name: "Owner" },
  role = "owner",
  permissions = [],
  deviceId,
}) {
  const state = {
    refreshToken,
    role,
    permissions: [...permissions],
    user: { ...user },
    business: { id: businessId, name: businessName, currency },
  };
  if (deviceId !== undefined) state.deviceId = deviceId;
  return { version: 0, state };
}

/** The record as the text stored under AUTH_STORAGE_KEY. */
export function accountRecordText(options) {
  return JSON.stringify(accountRecord(options));
}
