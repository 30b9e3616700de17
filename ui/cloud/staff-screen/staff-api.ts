// The cloud's member and invitation routes as the staff section uses them: every reply is
// checked field by field, so a cloud that answers something else shows an error instead of
// breaking the screen.
import { isStaffRole, type StaffRole } from "../../store/staff-permissions";
import { apiClient } from "../api-client";
import { ApiError, isRecord } from "../http";
import { completeSignIn, type ConfirmLoss } from "../sign-in";

export interface Member {
  id: string;
  name: string;
  email: string;
  role: StaffRole;
}

export interface Invitation {
  id: string;
  email: string;
  name: string;
  role: StaffRole;
  /** Milliseconds since the epoch; null when the reply gave no readable time. */
  expiresAt: number | null;
  invitedBy: { id: string; name: string } | null;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");

function badReply(what: string): never {
  throw new ApiError(`the cloud's ${what} reply is malformed`, "reply");
}

function parseMember(v: unknown): Member | null {
  if (!isRecord(v) || typeof v.id !== "string" || v.id === "" || !isStaffRole(v.role)) return null;
  return { id: v.id, name: text(v.name), email: text(v.email), role: v.role };
}

/** The cloud sends times as milliseconds since the epoch; an ISO text is read too. */
function timeOf(v: unknown): number | null {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string") {
    const ms = Date.parse(v);
    return Number.isNaN(ms) ? null : ms;
  }
  return null;
}

function parseInvitation(v: unknown): Invitation | null {
  if (!isRecord(v) || typeof v.id !== "string" || v.id === "" || !isStaffRole(v.role)) return null;
  const by = isRecord(v.invitedBy) && typeof v.invitedBy.id === "string" ? v.invitedBy : null;
  return {
    id: v.id,
    email: text(v.email),
    name: text(v.name),
    role: v.role,
    expiresAt: timeOf(v.expiresAt),
    invitedBy: by ? { id: by.id as string, name: text(by.name) } : null,
  };
}

/** A list of the reply: entries this version cannot read (a newer role) are left out. */
function listOf<T>(body: unknown, key: string, parse: (v: unknown) => T | null): T[] {
  if (!isRecord(body) || !Array.isArray(body[key])) badReply(key);
  return (body[key] as unknown[]).map(parse).filter((x): x is T => x !== null);
}

export async function fetchMembers(): Promise<Member[]> {
  return listOf(await apiClient().get("/business/members"), "members", parseMember);
}

export async function fetchInvitations(): Promise<Invitation[]> {
  return listOf(await apiClient().get("/business/invitations"), "invitations", parseInvitation);
}

export interface InvitationSent {
  invitation: Invitation;
  /** False when the cloud's mail server did not take the message (the code then reached nobody). */
  mailSent: boolean;
  /** Where the code went: "mail" by SMTP, "log" (no mail server set), "failed" (refused);
   *  null from a cloud that does not say. */
  delivery: InvitationDelivery | null;
}

export type InvitationDelivery = "mail" | "log" | "failed";
const DELIVERIES: readonly string[] = ["mail", "log", "failed"];

export async function sendInvitation(fields: {
  email: string;
  role: StaffRole;
  name: string;
}): Promise<InvitationSent> {
  const name = fields.name.trim();
  const body = await apiClient().post("/business/invitations", {
    email: fields.email.trim(),
    role: fields.role,
    ...(name ? { name } : {}),
  });
  const invitation = isRecord(body) ? parseInvitation(body.invitation) : null;
  if (!invitation || !isRecord(body)) badReply("invitation");
  const mailSent = body.mailSent === true;
  const said = typeof body.delivery === "string" && DELIVERIES.includes(body.delivery) ? body.delivery : null;
  // A delivery that contradicts mailSent is not believed: mailSent decides whether it failed.
  const delivery = said === null || (said === "failed") === mailSent ? null : (said as InvitationDelivery);
  return { invitation, mailSent, delivery };
}

export async function cancelInvitation(invitationId: string): Promise<void> {
  await apiClient().post("/business/invitations/cancel", { invitationId });
}

export async function changeRole(userId: string, role: StaffRole): Promise<Member> {
  const body = await apiClient().post("/business/members/role", { userId, role });
  const member = isRecord(body) ? parseMember(body.member) : null;
  if (!member) badReply("role change");
  return member;
}

export async function removeMember(userId: string): Promise<void> {
  await apiClient().post("/business/members/remove", { userId });
}

export interface AcceptFields {
  email: string;
  code: string;
  password: string;
  name: string;
}

/** A six-digit code, an address, a password of 8 or more; a name of 2 or more when given. */
export function canAccept(f: AcceptFields): boolean {
  const name = f.name.trim();
  return (
    f.email.includes("@") &&
    /^\d{6}$/.test(f.code.trim()) &&
    f.password.length >= 8 &&
    (name === "" || name.length >= 2)
  );
}

/**
 * Accepts an invitation and signs in to the inviting business with the reply, as a sign-in
 * does; false when the person kept the unsent work of another business (nothing stored).
 */
export async function acceptInvitation(f: AcceptFields, confirmLoss?: ConfirmLoss): Promise<boolean> {
  const name = f.name.trim();
  const reply = await apiClient().post("/auth/accept-invitation", {
    email: f.email.trim(),
    code: f.code.trim(),
    password: f.password,
    ...(name ? { name } : {}),
  });
  return completeSignIn(reply, confirmLoss);
}
