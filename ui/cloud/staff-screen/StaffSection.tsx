// The settings screen's "Staff" section: the business's members and live invitations, kept
// in the cloud, with the changes the person at the terminal may make. The cloud checks the
// signed-in account's role again and may still refuse (another owner changed it meanwhile);
// every change reloads both lists, so a member another terminal removed a second ago shows
// as gone instead of lingering.
import { useCallback, useEffect, useState } from "react";
import { useStore } from "zustand";
import { fillPlaceholders, languageTag, useTranslate, type Translate } from "../../shell/i18n";
import { Button, Card, Dialog, Input, SectionHeader, Select } from "../../shell/primitives";
import { useUiSettings } from "../../shell/ui-settings";
import { operatorStore, useOperator } from "../../store/operator";
import { STAFF_ROLES, mayManageMember, roleMay, type Permission, type StaffRole } from "../../store/staff-permissions";
import { useAuthState } from "../auth-state";
import { ApiError } from "../http";
import { useSyncState } from "../sync-state";
import {
  cancelInvitation,
  changeRole,
  fetchInvitations,
  fetchMembers,
  removeMember,
  sendInvitation,
  type Invitation,
  type Member,
} from "./staff-api";
import { staffErrorText } from "./staff-errors";
import "./staff-section.css";

type Lists = { members: Member[]; invitations: Invitation[] };
// The text is drawn anew in the language of the moment, so it follows a change of language.
type Outcome = { failed: boolean; text: (t: Translate) => string } | null;
type ListsRead = { lists: Lists } | { failure: unknown };

async function readLists(): Promise<ListsRead> {
  try {
    const [members, invitations] = await Promise.all([fetchMembers(), fetchInvitations()]);
    return { lists: { members, invitations } };
  } catch (failure) {
    return { failure };
  }
}

/**
 * What the terminal allows: the person on must hold the permission, and so must the account
 * the terminal is signed in with, whose token the cloud checks.
 */
export function useStaffRights() {
  const operator = useOperator();
  const accountRole = useAuthState((s) => s.role);
  const may = (p: Permission) => roleMay(operator?.role, p) && roleMay(accountRole, p);
  const actingRole: StaffRole | null = may("staff.manage") ? "owner" : may("staff.invite") ? "manager" : null;
  return {
    view: may("staff.view"),
    invite: may("staff.invite"),
    manage: may("staff.manage"),
    /** Whether a member or an invitation of `role` may be acted on from here. */
    on: (role: StaffRole) => actingRole !== null && mayManageMember(actingRole, role),
  };
}

function isOffline(error: unknown): boolean {
  return error instanceof ApiError && (error.kind === "network" || error.kind === "timeout" || error.kind === "stall");
}

function InviteForm({ onSent }: { onSent: () => void }) {
  const t = useTranslate();
  const rights = useStaffRights();
  const [email, setEmail] = useState("");
  const [name, setName] = useState("");
  const [role, setRole] = useState<StaffRole>("operator");
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const roles = STAFF_ROLES.filter((r) => rights.on(r));
  const valid = email.trim().includes("@") && (name.trim() === "" || name.trim().length >= 2);
  const send = async () => {
    if (!valid || busy) return;
    setBusy(true);
    setOutcome(null);
    try {
      const sent = await sendInvitation({ email, role, name });
      const values = { email: sent.invitation.email || email.trim() };
      // The cloud hands the code to its mail server, or to its log when it has none; not sent: the
      // mail server refused it, and only a new invitation brings a code the person can read. An
      // older cloud does not say which of the two took it, so the text names both.
      const key = !sent.mailSent
        ? "staff.invite.mailFailed"
        : sent.delivery === "mail"
          ? "staff.invite.sentByMail"
          : sent.delivery === "log"
            ? "staff.invite.sentToLog"
            : "staff.invite.sent";
      setOutcome({ failed: !sent.mailSent, text: (tr) => fillPlaceholders(tr(key), values) });
      setEmail("");
      setName("");
      onSent();
    } catch (error) {
      setOutcome({ failed: true, text: (tr) => staffErrorText(error, tr) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="vb-staff-invite"
      data-testid="staff-invite-form"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      <h3 className="vb-staff__subtitle">{t("staff.invite.title")}</h3>
      <Input
        label={t("auth.email")}
        type="email"
        autoComplete="off"
        value={email}
        onChange={(e) => setEmail(e.target.value)}
        data-testid="staff-invite-email"
      />
      <Input
        label={t("staff.invite.name")}
        autoComplete="off"
        value={name}
        onChange={(e) => setName(e.target.value)}
        data-testid="staff-invite-name"
      />
      <Select
        label={t("staff.invite.role")}
        options={roles.map((r) => ({ value: r, label: t(`staff.role.${r}`) }))}
        value={role}
        onChange={(e) => setRole(e.target.value as StaffRole)}
        data-testid="staff-invite-role"
      />
      <Button type="submit" look="secondary" fullWidth disabled={!valid} loading={busy} data-testid="staff-invite-send">
        {t("staff.invite.send")}
      </Button>
      {outcome && (
        <p
          role={outcome.failed ? "alert" : "status"}
          className={`vb-staff__outcome${outcome.failed ? " vb-staff__outcome--failed" : ""}`}
          data-testid="staff-invite-outcome"
        >
          {outcome.text(t)}
        </p>
      )}
    </form>
  );
}

function MemberRow({
  member,
  onChange,
  onRemove,
  busy,
}: {
  member: Member;
  onChange: (role: StaffRole) => void;
  onRemove: () => void;
  busy: boolean;
}) {
  const t = useTranslate();
  const rights = useStaffRights();
  const accountId = useStore(operatorStore, (s) => s.account?.userId);
  const self = member.id === accountId;
  return (
    <li className="vb-staff__row" data-testid="staff-member" data-member={member.id} data-role={member.role}>
      <div className="vb-staff__who">
        <span className="vb-staff__name">{member.name}</span>
        <span className="vb-staff__detail">{member.email}</span>
      </div>
      {rights.manage ? (
        <Select
          aria-label={`${t("staff.invite.role")}: ${member.name}`}
          options={STAFF_ROLES.map((r) => ({ value: r, label: t(`staff.role.${r}`) }))}
          value={member.role}
          disabled={busy}
          onChange={(e) => onChange(e.target.value as StaffRole)}
          data-testid="staff-member-role"
        />
      ) : (
        <span className="vb-staff__role" data-testid="staff-member-role-text">
          {t(`staff.role.${member.role}`)}
        </span>
      )}
      {rights.on(member.role) && !self && (
        <Button look="ghost" size="sm" disabled={busy} onClick={onRemove} data-testid="staff-member-remove">
          {t("staff.member.remove")}
        </Button>
      )}
    </li>
  );
}

function InvitationRow({
  invitation,
  onCancel,
  busy,
}: {
  invitation: Invitation;
  onCancel: () => void;
  busy: boolean;
}) {
  const t = useTranslate();
  const rights = useStaffRights();
  const locale = useUiSettings((s) => s.locale);
  const when =
    invitation.expiresAt === null
      ? ""
      : new Date(invitation.expiresAt).toLocaleString(languageTag(locale), { dateStyle: "short", timeStyle: "short" });
  return (
    <li className="vb-staff__row" data-testid="staff-invitation" data-invitation={invitation.id}>
      <div className="vb-staff__who">
        <span className="vb-staff__name">{invitation.email}</span>
        <span className="vb-staff__detail">
          {[
            invitation.name,
            when ? fillPlaceholders(t("staff.invitation.expires"), { when }) : "",
            invitation.invitedBy ? fillPlaceholders(t("staff.invitation.by"), { name: invitation.invitedBy.name }) : "",
          ]
            .filter(Boolean)
            .join(" · ")}
        </span>
      </div>
      <span className="vb-staff__role">{t(`staff.role.${invitation.role}`)}</span>
      {rights.on(invitation.role) && (
        <Button look="ghost" size="sm" disabled={busy} onClick={onCancel} data-testid="staff-invitation-cancel">
          {t("staff.invitation.cancel")}
        </Button>
      )}
    </li>
  );
}

/** The section itself; nothing for a person who may not see the lists. */
export function StaffSection() {
  const t = useTranslate();
  const rights = useStaffRights();
  const syncStatus = useSyncState((s) => s.status);
  const [lists, setLists] = useState<Lists | null>(null);
  const [loadError, setLoadError] = useState<{ failure: unknown } | null>(null);
  const [loading, setLoading] = useState(false);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const [removing, setRemoving] = useState<Member | null>(null);

  const apply = useCallback((read: ListsRead) => {
    if ("failure" in read) return setLoadError({ failure: read.failure });
    setLists(read.lists);
    setLoadError(null);
  }, []);
  const load = async () => apply(await readLists());
  const retry = () => {
    setLoading(true);
    void load().finally(() => setLoading(false));
  };

  const view = rights.view;
  // Back online after a failed load: the lists come on their own.
  const waiting = loadError !== null && isOffline(loadError.failure) && syncStatus === "online";
  useEffect(() => {
    if (!view) return;
    let live = true;
    void readLists().then((read) => live && apply(read));
    return () => {
      live = false;
    };
  }, [view, waiting, apply]);

  if (!view) return null;

  const act = async (work: () => Promise<unknown>, done: (tr: Translate) => string) => {
    setBusy(true);
    setOutcome(null);
    try {
      await work();
      setOutcome({ failed: false, text: done });
    } catch (error) {
      setOutcome({ failed: true, text: (tr) => staffErrorText(error, tr) });
    } finally {
      setBusy(false);
      await load();
    }
  };

  const offline = loadError !== null && isOffline(loadError.failure);
  return (
    <Card>
      <SectionHeader title={t("staff.section.title")} description={t("staff.section.hint")} />
      <div className="vb-staff" data-testid="staff-section">
        {loadError !== null && (
          <div className="vb-staff__notice" role="alert" data-testid="staff-load-error">
            <p>{offline ? t("staff.section.offline") : staffErrorText(loadError.failure, t)}</p>
            <Button look="secondary" size="sm" loading={loading} onClick={retry} data-testid="staff-retry">
              {t("staff.section.retry")}
            </Button>
          </div>
        )}
        {lists === null && loadError === null && <p className="vb-staff__detail">{t("staff.section.loading")}</p>}
        {lists !== null && (
          <>
            <h3 className="vb-staff__subtitle">{t("staff.section.members")}</h3>
            <ul className="vb-staff__list" data-testid="staff-members">
              {lists.members.map((m) => (
                <MemberRow
                  key={m.id}
                  member={m}
                  busy={busy}
                  onChange={(role) =>
                    void act(
                      () => changeRole(m.id, role),
                      (tr) =>
                        fillPlaceholders(tr("staff.member.roleChanged"), {
                          name: m.name,
                          role: tr(`staff.role.${role}`),
                        }),
                    )
                  }
                  onRemove={() => setRemoving(m)}
                />
              ))}
            </ul>
            <h3 className="vb-staff__subtitle">{t("staff.section.invitations")}</h3>
            {lists.invitations.length === 0 ? (
              <p className="vb-staff__detail" data-testid="staff-no-invitations">
                {t("staff.section.noInvitations")}
              </p>
            ) : (
              <ul className="vb-staff__list" data-testid="staff-invitations">
                {lists.invitations.map((inv) => (
                  <InvitationRow
                    key={inv.id}
                    invitation={inv}
                    busy={busy}
                    onCancel={() =>
                      void act(
                        () => cancelInvitation(inv.id),
                        (tr) => fillPlaceholders(tr("staff.invitation.cancelled"), { email: inv.email }),
                      )
                    }
                  />
                ))}
              </ul>
            )}
          </>
        )}
        {outcome && (
          <p
            role={outcome.failed ? "alert" : "status"}
            className={`vb-staff__outcome${outcome.failed ? " vb-staff__outcome--failed" : ""}`}
            data-testid="staff-outcome"
          >
            {outcome.text(t)}
          </p>
        )}
        {rights.invite && !offline && <InviteForm onSent={() => void load()} />}
      </div>
      {removing && (
        <Dialog
          title={t("staff.remove.title")}
          size="sm"
          onClose={() => setRemoving(null)}
          footer={
            <>
              <Button look="secondary" size="lg" data-autofocus onClick={() => setRemoving(null)}>
                {t("action.cancel")}
              </Button>
              <Button
                look="danger"
                size="lg"
                data-testid="staff-remove-confirm"
                onClick={() => {
                  const member = removing;
                  setRemoving(null);
                  void act(
                    () => removeMember(member.id),
                    (tr) => fillPlaceholders(tr("staff.member.removed"), { name: member.name }),
                  );
                }}
              >
                {t("staff.member.remove")}
              </Button>
            </>
          }
        >
          <p data-testid="staff-remove-question" style={{ margin: 0 }}>
            {fillPlaceholders(t("staff.remove.body"), { name: removing.name, email: removing.email })}
          </p>
        </Dialog>
      )}
    </Card>
  );
}
