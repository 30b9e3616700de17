import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { fillPlaceholders, useTranslate, type Translate } from "../../shell/i18n";
import { Button, Card, CheckIcon, CloseIcon, Input, SectionHeader } from "../../shell/primitives";
import * as records from "../../store/records";
import type { BarProduct } from "../../store/records";
import { PencilIcon, PlusIcon } from "../hall-icons";
import { formatMoney, parseAmount } from "../money";
import { runAction } from "../run-action";
import "./products.css";
import { withApproval } from "../permission/approval";

// The bar's catalogue on the settings tab: products in their order, with price,
// category and stock; add, edit, deactivate, reorder, "+ Stock" and a count.

const productsKey = (businessId: string) => ["bar_products", businessId] as const;
const stockKey = (businessId: string) => ["bar_stock_movements", businessId] as const;

/** A category's shown name: the built-in ones translated, an owner's own as typed. */
function categoryLabel(category: string, t: Translate): string {
  return (records.DEFAULT_PRODUCT_CATEGORIES as readonly string[]).includes(category)
    ? t(`billiard.products.category.${category}`)
    : category;
}

export function ProductCatalogue({ businessId }: { businessId: string }) {
  const t = useTranslate();
  const cache = useQueryClient();
  const products = useQuery({
    queryKey: productsKey(businessId),
    queryFn: () => records.listProducts(businessId, { includeInactive: true }),
  });
  const stock = useQuery({ queryKey: stockKey(businessId), queryFn: () => records.listStockLevels(businessId) });
  const [adding, setAdding] = useState(false);
  const list = products.data ?? [];
  const reload = () =>
    Promise.all([
      cache.invalidateQueries({ queryKey: productsKey(businessId) }),
      cache.invalidateQueries({ queryKey: stockKey(businessId) }),
    ]);
  // Every change of the catalogue and its stock counts is a manager's (an approval otherwise).
  const act = (work: () => Promise<unknown>, onSuccess?: () => void) =>
    withApproval("products.edit", () =>
      runAction({ work: async () => void (await work()), reload, onSuccess, reloadOnFailure: true }),
    ).then((done) => done ?? false);
  const categories = records.productCategories(list);

  const move = (index: number, by: -1 | 1) => {
    const ids = list.map((p) => p.id);
    const [id] = ids.splice(index, 1);
    ids.splice(index + by, 0, id!);
    void act(() => records.reorderProducts(ids));
  };

  return (
    <Card className="vb-products" data-testid="product-catalogue">
      <SectionHeader title={t("billiard.products.title")} description={t("billiard.products.desc")} />
      {products.isError && (
        <p className="vb-products__empty" role="alert">
          {t("billiard.products.loadFailed")}
        </p>
      )}
      {list.length === 0 && !adding && !products.isError && (
        <p className="vb-products__empty">{t("billiard.products.empty")}</p>
      )}
      <ul className="vb-product-list">
        {list.map((p, index) => (
          <ProductRow
            key={p.id}
            product={p}
            stock={stock.data?.get(p.id) ?? 0}
            categories={categories}
            first={index === 0}
            last={index === list.length - 1}
            onMove={(by) => move(index, by)}
            act={act}
            businessId={businessId}
          />
        ))}
      </ul>
      {adding ? (
        <ProductForm
          categories={categories}
          onCancel={() => setAdding(false)}
          onSave={(fields) =>
            void act(
              () => records.upsertProduct({ businessId, sortOrder: list.length, ...fields }),
              () => setAdding(false),
            )
          }
        />
      ) : (
        <Button
          look="ghost"
          leftIcon={<PlusIcon size={16} />}
          onClick={() => setAdding(true)}
          data-testid="product-add"
        >
          {t("billiard.products.add")}
        </Button>
      )}
    </Card>
  );
}

type Act = (work: () => Promise<unknown>, onSuccess?: () => void) => Promise<boolean>;

function ProductRow(props: {
  product: BarProduct;
  stock: number;
  categories: string[];
  first: boolean;
  last: boolean;
  onMove(by: -1 | 1): void;
  act: Act;
  businessId: string;
}) {
  const { product: p, stock, act, businessId } = props;
  const t = useTranslate();
  const [mode, setMode] = useState<"view" | "edit" | "receive" | "count">("view");
  const [quantity, setQuantity] = useState("");
  if (mode === "edit") {
    return (
      <li className="vb-product-row vb-product-row--editing" data-testid="product-row">
        <ProductForm
          product={p}
          categories={props.categories}
          onCancel={() => setMode("view")}
          onSave={(fields) =>
            void act(
              () => records.upsertProduct({ id: p.id, businessId, ...fields }),
              () => setMode("view"),
            )
          }
        />
      </li>
    );
  }
  const low = p.trackStock && stock <= p.lowStockThreshold;
  const typed = Number(quantity);
  const quantityOk =
    quantity.trim() !== "" && Number.isSafeInteger(typed) && (mode === "count" ? typed >= 0 : typed > 0);
  const submitQuantity = () => {
    if (!quantityOk) return;
    void act(
      () =>
        mode === "receive"
          ? records.receiveStock(businessId, p.id, typed)
          : records.countStock(businessId, p.id, typed),
      () => {
        setMode("view");
        setQuantity("");
      },
    );
  };
  return (
    <li className={`vb-product-row${p.isActive ? "" : " vb-product-row--inactive"}`} data-testid="product-row">
      <div className="vb-product-row__text">
        <strong>{p.name}</strong>
        <span className="vb-product-row__meta">
          {categoryLabel(p.category, t)} · {formatMoney(p.priceSubunits / records.currencyFactor())}
          {!p.isActive && ` · ${t("billiard.products.inactive")}`}
        </span>
        {p.trackStock && (
          <span
            className={`vb-product-row__stock${low ? " vb-product-row__stock--low" : ""}`}
            data-testid="product-stock"
          >
            {fillPlaceholders(t("billiard.products.stock"), { count: stock })}
            {low && ` · ${t("billiard.products.lowStockMark")}`}
          </span>
        )}
      </div>
      {mode === "receive" || mode === "count" ? (
        <div className="vb-product-row__actions">
          <Input
            aria-label={t("billiard.products.quantity")}
            inputMode="numeric"
            value={quantity}
            autoFocus
            onChange={(e) => setQuantity(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && submitQuantity()}
            data-testid="product-quantity"
          />
          <Button
            look="primary"
            leftIcon={<CheckIcon size={15} />}
            disabled={!quantityOk}
            onClick={submitQuantity}
            data-testid="product-quantity-save"
          >
            {mode === "receive" ? t("billiard.products.receive") : t("billiard.products.count")}
          </Button>
          <Button look="ghost" leftIcon={<CloseIcon size={15} />} onClick={() => setMode("view")}>
            {t("action.cancel")}
          </Button>
        </div>
      ) : (
        <div className="vb-product-row__actions">
          <Button
            look="ghost"
            size="sm"
            aria-label={t("billiard.products.moveUp")}
            disabled={props.first}
            onClick={() => props.onMove(-1)}
          >
            ↑
          </Button>
          <Button
            look="ghost"
            size="sm"
            aria-label={t("billiard.products.moveDown")}
            disabled={props.last}
            onClick={() => props.onMove(1)}
          >
            ↓
          </Button>
          {p.trackStock && (
            <>
              <Button look="secondary" size="sm" onClick={() => setMode("receive")} data-testid="product-receive">
                {t("billiard.products.receive")}
              </Button>
              <Button look="secondary" size="sm" onClick={() => setMode("count")}>
                {t("billiard.products.count")}
              </Button>
            </>
          )}
          <Button look="secondary" size="sm" leftIcon={<PencilIcon size={15} />} onClick={() => setMode("edit")}>
            {t("billiard.tariff.edit")}
          </Button>
          <Button look="ghost" size="sm" onClick={() => void act(() => records.setProductActive(p.id, !p.isActive))}>
            {p.isActive ? t("billiard.products.deactivate") : t("billiard.products.activate")}
          </Button>
        </div>
      )}
    </li>
  );
}

interface ProductFields {
  name: string;
  category: string;
  priceSubunits: number;
  trackStock: boolean;
  lowStockThreshold: number;
}

function ProductForm(props: {
  product?: BarProduct;
  categories: string[];
  onSave(fields: ProductFields): void;
  onCancel(): void;
}) {
  const t = useTranslate();
  const p = props.product;
  const [name, setName] = useState(p?.name ?? "");
  const [category, setCategory] = useState(p ? categoryLabel(p.category, t) : categoryLabel("drinks", t));
  const [price, setPrice] = useState(p ? String(p.priceSubunits / records.currencyFactor()) : "");
  const [trackStock, setTrackStock] = useState(p?.trackStock ?? false);
  const [threshold, setThreshold] = useState(String(p?.lowStockThreshold ?? 0));
  const amount = parseAmount(price);
  const priceError =
    price.trim() !== "" && (amount === null || amount < 0) ? t("billiard.products.invalidPrice") : null;
  const ok = name.trim() !== "" && amount !== null && amount >= 0;
  // A built-in category typed by its shown name is stored by its key.
  const categoryKey = () => {
    const typed = category.trim();
    return props.categories.find((c) => categoryLabel(c, t) === typed) ?? (typed || "other");
  };
  const listId = `vb-product-categories-${p?.id ?? "new"}`;
  return (
    <div className="vb-product-form">
      <Input
        label={t("billiard.tariff.nameLabel")}
        value={name}
        autoFocus
        onChange={(e) => setName(e.target.value)}
        data-testid="product-name"
      />
      <Input
        label={t("billiard.products.category")}
        value={category}
        list={listId}
        onChange={(e) => setCategory(e.target.value)}
        data-testid="product-category"
      />
      <datalist id={listId}>
        {props.categories.map((c) => (
          <option key={c} value={categoryLabel(c, t)} />
        ))}
      </datalist>
      <Input
        label={t("billiard.tariff.priceLabel")}
        inputMode="decimal"
        value={price}
        error={priceError}
        onChange={(e) => setPrice(e.target.value)}
        data-testid="product-price"
      />
      <label className="vb-product-form__check">
        <input
          type="checkbox"
          checked={trackStock}
          onChange={(e) => setTrackStock(e.target.checked)}
          data-testid="product-track-stock"
        />
        {t("billiard.products.trackStock")}
      </label>
      {trackStock && (
        <Input
          label={t("billiard.products.lowStock")}
          inputMode="numeric"
          value={threshold}
          onChange={(e) => setThreshold(e.target.value)}
        />
      )}
      <div className="vb-product-form__actions">
        <Button look="ghost" leftIcon={<CloseIcon size={15} />} onClick={props.onCancel}>
          {t("action.cancel")}
        </Button>
        <Button
          look="primary"
          leftIcon={<CheckIcon size={15} />}
          disabled={!ok}
          data-testid="product-save"
          onClick={() =>
            props.onSave({
              name: name.trim(),
              category: categoryKey(),
              priceSubunits: records.priceToSubunits(amount ?? 0),
              trackStock,
              lowStockThreshold: Math.max(0, Math.trunc(Number(threshold) || 0)),
            })
          }
        >
          {t("action.save")}
        </Button>
      </div>
    </div>
  );
}
