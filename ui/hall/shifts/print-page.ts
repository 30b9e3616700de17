// Printing the page (the Z report; print CSS shows it alone). In the desktop program the web
// view ignores window.print(), so the host shows the system's print dialog, which also offers
// "Print to File" for a PDF; a browser prints with its own dialog.
import { failureText, invoke, isDesktopHost } from "../../invoke";
import { showToast } from "../../shell/toasts";

export async function printPage(): Promise<void> {
  if (!isDesktopHost()) {
    window.print();
    return;
  }
  try {
    await invoke("billiard_print_page");
  } catch (error) {
    showToast("error", failureText(error));
  }
}
