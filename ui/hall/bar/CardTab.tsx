import { useState } from "react";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import type { BilliardSession } from "../../store/records";
import { billMoney } from "../games/BillLines";
import { currentFactor } from "../games/timer";
import { useGameTabs } from "./bar-views";
import { ItemPicker } from "./ItemPicker";
import "./bar.css";

/**
 * A playing game's tab on its card: the count of items and their amount beside the
 * time price, and "+ Item", which opens the picker for this game's tab.
 */
export function CardTab({ game, tableName }: { game: Pick<BilliardSession, "id" | "businessId">; tableName: string }) {
  const t = useTranslate();
  const tabs = useGameTabs(game.businessId);
  const [picking, setPicking] = useState(false);
  const tab = tabs.data?.get(game.id);
  return (
    <div className="vb-card-tab" data-testid="card-tab">
      {tab && tab.items > 0 && (
        <span className="vb-card-tab__summary" data-testid="card-tab-summary">
          {fillPlaceholders(t("billiard.bar.cardSummary"), {
            count: tab.items,
            amount: billMoney(tab.amountSubunits, currentFactor()),
          })}
        </span>
      )}
      <button type="button" className="vb-card-tab__add" onClick={() => setPicking(true)} data-testid="add-item">
        {t("billiard.bar.addItem")}
      </button>
      {picking && (
        <ItemPicker
          businessId={game.businessId}
          owner={{ sessionId: game.id }}
          title={fillPlaceholders(t("billiard.bar.pickerTitle"), { name: tableName })}
          onClose={() => setPicking(false)}
        />
      )}
    </div>
  );
}
