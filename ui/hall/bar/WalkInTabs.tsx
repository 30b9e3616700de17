import { useState } from "react";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Button, Dialog, Input } from "../../shell/primitives";
import * as records from "../../store/records";
import type { PaymentMethod, TabOwner, WalkInTab } from "../../store/records";
import { billMoney } from "../games/BillLines";
import { PAYMENT_METHODS } from "../games/end-dialog";
import { currentFactor } from "../games/timer";
import { runAction } from "../run-action";
import { say } from "../hall-context";
import { useQuery } from "@tanstack/react-query";
import { barKeys, useOpenWalkInTabs, useReloadBar, useTabLines } from "./bar-views";
import { ItemPicker } from "./ItemPicker";
import { summarise } from "./picker-rules";
import { TabLinesView } from "./TabLinesView";
import "./bar.css";

type Open =
  | { kind: "none" }
  | { kind: "new" }
  | { kind: "rename"; tab: WalkInTab }
  | { kind: "items"; tab: WalkInTab }
  | { kind: "pay"; tab: WalkInTab };

/**
 * Tabs of customers at the bar, without a table: "+ Bar tab" opens one by name,
 * each open tab takes items with the same picker as a game and is paid on its own.
 */
export function WalkInTabs({ businessId }: { businessId: string }) {
  const t = useTranslate();
  const tabs = useOpenWalkInTabs(businessId);
  const [open, setOpen] = useState<Open>({ kind: "none" });
  const close = () => setOpen({ kind: "none" });
  const list = tabs.data ?? [];
  return (
    <div className="vb-walkins" data-testid="walk-in-tabs">
      {list.length > 0 && <span className="vb-walkins__title">{t("billiard.bar.walkInTitle")}</span>}
      {list.map((tab) => (
        <WalkInChip
          key={tab.id}
          tab={tab}
          onItems={() => setOpen({ kind: "items", tab })}
          onRename={() => setOpen({ kind: "rename", tab })}
          onPay={() => setOpen({ kind: "pay", tab })}
        />
      ))}
      <LeftUnpaidItems businessId={businessId} />
      <Button size="md" look="secondary" onClick={() => setOpen({ kind: "new" })} data-testid="open-walk-in">
        {t("billiard.bar.newWalkIn")}
      </Button>
      {open.kind === "new" && (
        <NewWalkInDialog businessId={businessId} onOpened={(tab) => setOpen({ kind: "items", tab })} onClose={close} />
      )}
      {open.kind === "rename" && (
        <NewWalkInDialog businessId={businessId} renaming={open.tab} onOpened={close} onClose={close} />
      )}
      {open.kind === "items" && (
        <ItemPicker
          businessId={businessId}
          owner={{ tabId: open.tab.id }}
          title={fillPlaceholders(t("billiard.bar.pickerTitle"), { name: walkInName(open.tab, t) })}
          onClose={close}
        />
      )}
      {open.kind === "pay" && <PayWalkInDialog businessId={businessId} tab={open.tab} onClose={close} />}
    </div>
  );
}

const walkInName = (tab: WalkInTab, t: (key: string) => string) => tab.name || t("billiard.bar.walkInUnnamed");

function WalkInChip({
  tab,
  onItems,
  onPay,
  onRename,
}: {
  tab: WalkInTab;
  onItems(): void;
  onPay(): void;
  onRename(): void;
}) {
  const t = useTranslate();
  const lines = useTabLines({ tabId: tab.id });
  const sum = summarise(lines.data ?? []);
  return (
    <div className="vb-walkin" data-testid="walk-in-tab" data-tab-id={tab.id}>
      <button
        type="button"
        className="vb-walkin__name"
        title={t("billiard.bar.renameTab")}
        aria-label={`${walkInName(tab, t)} — ${t("billiard.bar.renameTab")}`}
        onClick={onRename}
        data-testid="walk-in-rename"
      >
        {walkInName(tab, t)}
      </button>
      <span className="vb-walkin__sum">
        {fillPlaceholders(t("billiard.bar.cardSummary"), {
          count: sum.items,
          amount: billMoney(sum.amountSubunits, currentFactor()),
        })}
      </span>
      <button type="button" className="vb-card-tab__add" onClick={onItems} data-testid="walk-in-add-item">
        {t("billiard.bar.addItem")}
      </button>
      <Button size="sm" look="primary" onClick={onPay} data-testid="walk-in-pay">
        {t("billiard.bar.pay")}
      </Button>
    </div>
  );
}

/** Opens a new walk-in tab by name, or, with `renaming`, names an open one anew. */
function NewWalkInDialog({
  businessId,
  renaming,
  onOpened,
  onClose,
}: {
  businessId: string;
  renaming?: WalkInTab;
  onOpened(tab: WalkInTab): void;
  onClose(): void;
}) {
  const t = useTranslate();
  const reload = useReloadBar();
  const [name, setName] = useState(renaming?.name ?? "");
  const [pending, setPending] = useState(false);
  const confirm = async () => {
    setPending(true);
    let opened: WalkInTab | null = null;
    await runAction({
      work: async () => {
        const trimmed = name.trim();
        if (renaming) {
          await records.renameWalkInTab(renaming.id, trimmed);
          opened = { ...renaming, name: trimmed };
          return;
        }
        const id = await records.openWalkInTab(businessId, trimmed);
        opened = {
          id,
          businessId,
          name: trimmed,
          openedAt: "",
          paidAt: null,
          paymentMethod: null,
          amountSubunits: null,
          financeTransactionId: null,
        };
      },
      reload,
    });
    setPending(false);
    if (opened) onOpened(opened);
  };
  return (
    <Dialog
      title={renaming ? t("billiard.bar.renameTab") : t("billiard.bar.newWalkInTitle")}
      onClose={onClose}
      size="sm"
      footer={
        <>
          <Button look="secondary" size="lg" onClick={onClose}>
            {t("action.cancel")}
          </Button>
          <Button look="primary" size="lg" loading={pending} onClick={() => void confirm()} data-testid="walk-in-open">
            {renaming ? t("action.save") : t("billiard.bar.openTab")}
          </Button>
        </>
      }
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void confirm();
        }}
      >
        <Input
          label={t("billiard.bar.walkInName")}
          placeholder={t("billiard.sessionStart.notePlaceholder")}
          value={name}
          maxLength={80}
          onChange={(e) => setName(e.target.value)}
          size="lg"
          data-autofocus
          data-testid="walk-in-name"
        />
      </form>
    </Dialog>
  );
}

function PayWalkInDialog({ businessId, tab, onClose }: { businessId: string; tab: WalkInTab; onClose(): void }) {
  const t = useTranslate();
  const reload = useReloadBar();
  const lines = useTabLines({ tabId: tab.id });
  const [method, setMethod] = useState<PaymentMethod>("cash");
  const [pending, setPending] = useState(false);
  const factor = currentFactor();
  const data = lines.data;
  const total = summarise(data ?? []).amountSubunits;
  const confirm = async () => {
    if (!data) return;
    setPending(true);
    const ok = await runAction({
      work: async () => {
        await records.payWalkInTab(tab.id, businessId, method, { lines: data });
        return data.length === 0 ? say("billiard.bar.tabClosed") : say("billiard.bar.tabPaid");
      },
      reload,
      reloadOnFailure: true,
    });
    setPending(false);
    if (ok) onClose();
  };
  return (
    <Dialog
      title={fillPlaceholders(t("billiard.bar.payTitle"), { name: walkInName(tab, t) })}
      onClose={onClose}
      footer={
        <>
          <Button look="secondary" size="lg" onClick={onClose}>
            {t("action.cancel")}
          </Button>
          <Button
            look="primary"
            size="lg"
            loading={pending}
            disabled={!data}
            onClick={() => void confirm()}
            data-testid="walk-in-confirm"
          >
            {data && data.length === 0
              ? t("billiard.bar.closeEmpty")
              : `${t("billiard.sessionEnd.acceptPayment")} ${billMoney(total, factor)}`}
          </Button>
        </>
      }
    >
      <TabLinesView lines={data ?? []} editable testId="walk-in-lines" />
      <fieldset className="vb-segmented" aria-label={t("billiard.sessionEnd.paymentMethodLabel")}>
        <legend className="vb-field__label">{t("billiard.sessionEnd.paymentMethodLabel")}</legend>
        <div className="vb-segmented__options">
          {PAYMENT_METHODS.map((m) => (
            <label key={m} className={`vb-segmented__option${method === m ? " vb-segmented__option--on" : ""}`}>
              <input
                type="radio"
                name="walk-in-payment"
                value={m}
                checked={method === m}
                onChange={() => setMethod(m)}
              />
              <span>{t(`billiard.payMethod.${m}`)}</span>
            </label>
          ))}
        </div>
      </fieldset>
    </Dialog>
  );
}

/** How often the items no payment took are read again while shown. */
const LEFT_UNPAID_RELOAD_MS = 30_000;

/**
 * Items put on a game's or a walk-in tab on another terminal, offline, after it was
 * paid here, or marked paid by a payment there that lost to the one the ledger kept:
 * no payment took them. Each is shown until its items are moved onto a new bar tab,
 * where they are paid like any other.
 */

function LeftUnpaidItems({ businessId }: { businessId: string }) {
  const t = useTranslate();
  const reload = useReloadBar();
  const left = useQuery({
    queryKey: barKeys.leftUnpaid(businessId),
    queryFn: () => records.listLeftUnpaid(businessId),
    // Lines owed also follow the ledger: another terminal's payment of the same tab, pulled
    // on its own, can leave lines marked paid that it did not take. Its key reloads with
    // the lines; the ledger's changes are caught up with here.
    refetchInterval: LEFT_UNPAID_RELOAD_MS,
  });
  const [moving, setMoving] = useState<string | null>(null);
  const key = (owner: TabOwner) => ("sessionId" in owner ? owner.sessionId : owner.tabId);
  const move = async (owner: TabOwner, label: string) => {
    setMoving(key(owner));
    await runAction({
      work: async () => {
        await records.moveLeftUnpaidToTab(businessId, owner, label);
        return say("billiard.bar.movedToTab");
      },
      reload,
      reloadOnFailure: true,
    });
    setMoving(null);
  };
  return (
    <>
      {(left.data ?? []).map((g) => (
        <div key={key(g.owner)} className="vb-walkin vb-walkin--left" role="status" data-testid="left-unpaid">
          <span className="vb-walkin__sum">
            {fillPlaceholders(t("billiard.bar.leftUnpaid"), {
              table: g.label || t("billiard.bar.walkInUnnamed"),
              count: g.items,
              amount: billMoney(g.amountSubunits, currentFactor()),
            })}
          </span>
          <Button
            size="sm"
            look="secondary"
            loading={moving === key(g.owner)}
            onClick={() => void move(g.owner, g.label)}
            data-testid="left-unpaid-move"
          >
            {t("billiard.bar.moveToTab")}
          </Button>
        </div>
      ))}
    </>
  );
}
