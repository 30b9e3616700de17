import { useState } from "react";
import { fillPlaceholders, useTranslate, type Translate } from "../../shell/i18n";
import { Button, Dialog } from "../../shell/primitives";
import * as records from "../../store/records";
import type { BarProduct, TabOwner } from "../../store/records";
import { billMoney } from "../games/BillLines";
import { currentFactor } from "../games/timer";
import { runAction } from "../run-action";
import { useActiveProducts, useReloadBar, useTabLines } from "./bar-views";
import {
  ALL_CATEGORIES,
  lowOnStock,
  MAX_QUANTITY,
  MIN_QUANTITY,
  outOfStock,
  parseQuantity,
  pickerCategories,
  pickerProducts,
  stepQuantity,
} from "./picker-rules";
import { TabLinesView } from "./TabLinesView";
import "./bar.css";

/** A category's shown name: the built-in ones translated, an owner's own as typed. */
export function categoryName(category: string, t: Translate): string {
  if (category === ALL_CATEGORIES) return t("common.all");
  return (records.DEFAULT_PRODUCT_CATEGORIES as readonly string[]).includes(category)
    ? t(`billiard.products.category.${category}`)
    : category;
}

/**
 * The quick picker: categories as tabs, the products as large buttons with their
 * price, a search field and the quantity a tap adds. Each tap adds a line to the
 * tab at once; the tab beside it shows the lines, which can still be changed.
 */
export function ItemPicker({
  businessId,
  owner,
  title,
  onClose,
}: {
  businessId: string;
  owner: TabOwner;
  title: string;
  onClose(): void;
}) {
  const t = useTranslate();
  const reload = useReloadBar();
  const products = useActiveProducts(businessId);
  const lines = useTabLines(owner);
  const [category, setCategory] = useState(ALL_CATEGORIES);
  const [search, setSearch] = useState("");
  const [quantity, setQuantity] = useState(1);
  /** The quantity field's text while it is being typed; the last whole number in 1..99 it held counts. */
  const [typedQuantity, setTypedQuantity] = useState<string | null>(null);
  const [adding, setAdding] = useState<string | null>(null);
  const factor = currentFactor();
  const list = products.data ?? [];
  const categories = pickerCategories(list, records.productCategories(list));
  const shown = pickerProducts(list, category, search);

  const add = async (product: BarProduct) => {
    setAdding(product.id);
    const ok = await runAction({
      work: async () => void (await records.addTabLine(businessId, owner, product.id, quantity)),
      reload,
      reloadOnFailure: true,
    });
    setAdding(null);
    if (ok) {
      setQuantity(1);
      setTypedQuantity(null);
    }
  };

  return (
    <Dialog
      title={title}
      onClose={onClose}
      size="lg"
      className="vb-picker"
      footer={
        <Button look="primary" size="lg" onClick={onClose} data-testid="picker-done">
          {t("billiard.bar.done")}
        </Button>
      }
    >
      <div className="vb-picker__layout" data-testid="item-picker">
        <div className="vb-picker__choose">
          <input
            type="search"
            className="vb-picker__search"
            placeholder={t("billiard.bar.search")}
            aria-label={t("billiard.bar.search")}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            onKeyDown={(e) => {
              // Enter adds the first product found, and the field is ready for the next.
              if (e.key !== "Enter" || search.trim() === "" || !shown[0]) return;
              e.preventDefault();
              void add(shown[0]).then(() => setSearch(""));
            }}
            data-testid="picker-search"
          />
          {search.trim() === "" && (
            <div className="vb-picker__cats" role="tablist" aria-label={t("billiard.products.category")}>
              {categories.map((c) => (
                <button
                  key={c}
                  type="button"
                  role="tab"
                  aria-selected={category === c}
                  className="vb-picker__cat"
                  onClick={() => setCategory(c)}
                >
                  {categoryName(c, t)}
                </button>
              ))}
            </div>
          )}
          <div className="vb-picker__qty" role="group" aria-label={t("billiard.products.quantity")}>
            <span className="vb-picker__qty-label">{t("billiard.products.quantity")}</span>
            <button
              type="button"
              className="vb-qty-btn vb-qty-btn--lg"
              aria-label={t("billiard.bar.quantityLess")}
              disabled={quantity <= MIN_QUANTITY}
              onClick={() => {
                setTypedQuantity(null);
                setQuantity((q) => stepQuantity(q, -1));
              }}
            >
              −
            </button>
            <input
              className="vb-picker__qty-value"
              inputMode="numeric"
              aria-label={t("billiard.products.quantity")}
              value={typedQuantity ?? String(quantity)}
              onChange={(e) => {
                setTypedQuantity(e.target.value);
                const q = parseQuantity(e.target.value);
                if (q !== null) setQuantity(q);
              }}
              onBlur={() => setTypedQuantity(null)}
              onFocus={(e) => e.target.select()}
              data-testid="picker-quantity"
            />
            <button
              type="button"
              className="vb-qty-btn vb-qty-btn--lg"
              aria-label={t("billiard.bar.quantityMore")}
              disabled={quantity >= MAX_QUANTITY}
              onClick={() => {
                setTypedQuantity(null);
                setQuantity((q) => stepQuantity(q, 1));
              }}
              data-testid="picker-quantity-more"
            >
              +
            </button>
          </div>
          {products.isError && (
            <p className="vb-picker__empty" role="alert">
              {t("billiard.products.loadFailed")}
            </p>
          )}
          {!products.isLoading && !products.isError && shown.length === 0 && (
            <p className="vb-picker__empty">
              {list.length === 0 ? t("billiard.bar.noProducts") : t("billiard.bar.noMatch")}
            </p>
          )}
          <div className="vb-picker__grid">
            {shown.map((p) => (
              <button
                key={p.id}
                type="button"
                className={`vb-product-btn${outOfStock(p) ? " vb-product-btn--out" : ""}`}
                onClick={() => void add(p)}
                disabled={adding === p.id}
                data-testid="picker-product"
                data-product-id={p.id}
                data-product-name={p.name}
              >
                <span className="vb-product-btn__name">{p.name}</span>
                <span className="vb-product-btn__price">{billMoney(p.priceSubunits, factor)}</span>
                {p.trackStock && (
                  <span
                    className={`vb-product-btn__stock${lowOnStock(p) || outOfStock(p) ? " vb-product-btn__stock--low" : ""}`}
                  >
                    {fillPlaceholders(t("billiard.products.stock"), { count: p.stock })}
                  </span>
                )}
              </button>
            ))}
          </div>
        </div>
        <section className="vb-picker__tab" aria-label={t("billiard.bar.tab")}>
          <h3 className="vb-picker__tab-title">{t("billiard.bar.tab")}</h3>
          <TabLinesView lines={lines.data ?? []} editable testId="picker-tab" />
        </section>
      </div>
    </Dialog>
  );
}
