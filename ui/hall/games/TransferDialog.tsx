import { useState } from "react";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Button, Dialog, Select } from "../../shell/primitives";
import type { BilliardTable } from "../../store/records";
import { tableTypeLabel } from "../tables/table-rules";
import { transferChoices } from "./transfer";

interface TransferDialogProps {
  source: BilliardTable;
  tables: readonly BilliardTable[];
  pending: boolean;
  onTransfer(target: BilliardTable): void;
  onClose(): void;
}

/**
 * Moves a running game to an idle table; the game keeps its start, end, tariff and
 * note. Each table is listed with its type, and a free table of the source's type is
 * offered first.
 */
export function TransferDialog({ source, tables, pending, onTransfer, onClose }: TransferDialogProps) {
  const t = useTranslate();
  const { choices: targets, sameType } = transferChoices(tables, source);
  const [chosenId, setChosenId] = useState<string>(() => targets[0]?.id ?? "");
  // A chosen table that stopped being idle gives way to the first one that is.
  const chosen = targets.find((x) => x.id === chosenId) ?? targets[0];

  return (
    <Dialog
      title={fillPlaceholders(t("billiard.transfer.title"), { tableName: source.name })}
      onClose={onClose}
      size="sm"
      footer={
        <>
          <Button look="secondary" size="lg" onClick={onClose}>
            {t("action.cancel")}
          </Button>
          <Button size="lg" loading={pending} disabled={!chosen} onClick={() => chosen && onTransfer(chosen)}>
            {t("billiard.transfer.confirm")}
          </Button>
        </>
      }
    >
      {targets.length === 0 ? (
        <p className="vb-hint-line">{t("billiard.transfer.noIdleTables")}</p>
      ) : (
        <>
          <Select
            label={t("billiard.transfer.selectTable")}
            options={targets.map((x) => ({ value: x.id, label: `${x.name} · ${tableTypeLabel(x.type, t)}` }))}
            value={chosen?.id ?? ""}
            onChange={(e) => setChosenId(e.target.value)}
          />
          {!sameType && (
            <p className="vb-hint-line" data-testid="transfer-no-same-type">
              {fillPlaceholders(t("billiard.transfer.noSameType"), { type: tableTypeLabel(source.type, t) })}
            </p>
          )}
        </>
      )}
    </Dialog>
  );
}
