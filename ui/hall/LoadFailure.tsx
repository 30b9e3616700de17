import { failureText } from "../invoke";
import { useTranslate } from "../shell/i18n";
import { Button } from "../shell/primitives";
import type { ViewState } from "./hall-views";

/**
 * A view whose load failed: what could not be loaded, the failure's text and "Try
 * again". Above the last good data when there is some (`block` false), in place of
 * the view when there is none.
 */
export function LoadFailure({
  view,
  titleKey,
  block,
  testId,
}: {
  view: Pick<ViewState<unknown>, "error" | "retry">;
  titleKey: string;
  block: boolean;
  testId: string;
}) {
  const t = useTranslate();
  return (
    <div className={`vb-load-failure${block ? " vb-load-failure--block" : ""}`} role="alert" data-testid={testId}>
      <div className="vb-load-failure__text">
        <span className="vb-load-failure__title">{t(titleKey)}</span>
        {!block && <span className="vb-load-failure__detail">{t("billiard.load.lastGood")}</span>}
        <span className="vb-load-failure__detail vb-load-failure__error">{failureText(view.error)}</span>
      </div>
      <Button look="secondary" onClick={view.retry} data-testid={`${testId}-retry`}>
        {t("billiard.load.retry")}
      </Button>
    </div>
  );
}
