import { useState } from "react";
import { useTranslate } from "../../shell/i18n";
import { Button, Dialog, Input, Select } from "../../shell/primitives";
import { TABLE_TYPES } from "./table-rules";

/** The table types in the order offered, as choices. */
export function tableTypeOptions(t: (key: string) => string) {
  return TABLE_TYPES.map((type) => ({ value: type.value, label: t(type.key) }));
}

interface CreateTableDialogProps {
  pending: boolean;
  onCreate(name: string, type: string): void;
  onClose(): void;
}

export function CreateTableDialog({ pending, onCreate, onClose }: CreateTableDialogProps) {
  const t = useTranslate();
  const [name, setName] = useState("");
  const [type, setType] = useState<string>("standard");
  const trimmed = name.trim();

  const add = () => {
    if (!trimmed) return;
    onCreate(trimmed, type);
    setName("");
    setType("standard");
  };

  return (
    <Dialog
      title={t("billiard.createTable.title")}
      onClose={onClose}
      size="sm"
      footer={
        <>
          <Button look="secondary" size="lg" onClick={onClose}>
            {t("action.cancel")}
          </Button>
          <Button size="lg" type="submit" form="vb-create-table" loading={pending} disabled={!trimmed}>
            {t("action.add")}
          </Button>
        </>
      }
    >
      <form
        id="vb-create-table"
        className="vb-form"
        onSubmit={(e) => {
          e.preventDefault();
          add();
        }}
      >
        <Input
          label={t("billiard.createTable.nameLabel")}
          placeholder={t("billiard.createTable.namePlaceholder")}
          value={name}
          onChange={(e) => setName(e.target.value)}
          size="lg"
          data-autofocus
          name="name"
        />
        <Select
          label={t("billiard.createTable.typeLabel")}
          options={tableTypeOptions(t)}
          value={type}
          onChange={(e) => setType(e.target.value)}
        />
        <p className="vb-hint-line">{t("billiard.createTable.hint")}</p>
      </form>
    </Dialog>
  );
}
