export { Button, type ButtonLook, type ButtonProps, type ButtonSize } from "./Button";
export { Card, SectionHeader, type CardProps } from "./Card";
export { Input, type InputProps } from "./Input";
export { PageFrame, type PageAction } from "./PageFrame";
export { Select, type SelectOption, type SelectProps } from "./Select";
export { CentredSpinner, Spinner, type SpinnerSize } from "./Spinner";
export * from "./icons";
export { Dialog, type DialogProps } from "./Dialog";
