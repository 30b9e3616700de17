/** The hall area under the main header. */
export function HallPage() {
  return <div className="vb-hall-empty" data-testid="hall-page" />;
}
