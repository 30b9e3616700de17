import { failureText } from "../../invoke";
import * as records from "../../store/records";
import type { BilliardTariff } from "../../store/records";
import { runAction } from "../run-action";
import { say, type HallContext } from "../hall-context";
import { withApproval } from "../permission/approval";

// The tariffs of the settings tab. A failed save or delete says so in its own words
// and the list is read again, so the rows show what is stored.

export function tariffActions(ctx: HallContext) {
  return {
    saveTariff(tariff: records.TariffInput) {
      // The rate rules are saved with their tariff.
      return withApproval("tariffs.edit", () =>
        runAction({
          work: async () => {
            await records.upsertTariff({ ...tariff, businessId: ctx.businessId });
          },
          reload: ctx.reloadTariffs,
          reloadOnFailure: true,
          failure: (error) => {
            console.error("[upsertTariff]", error);
            return say("billiard.alert.tariffSaveError", { error: failureText(error) });
          },
        }),
      );
    },

    deleteTariff(tariff: BilliardTariff) {
      return withApproval(
        "tariffs.delete",
        () =>
          runAction({
            work: async () => {
              await records.deleteTariff(tariff.id);
            },
            reload: ctx.reloadTariffs,
            reloadOnFailure: true,
            failure: (error) => {
              console.error("[deleteTariff]", error);
              return say("billiard.alert.tariffDeleteError", { error: failureText(error) });
            },
          }),
        { tariffId: tariff.id, name: tariff.name },
      );
    },
  };
}

export type TariffActions = ReturnType<typeof tariffActions>;
