import { installClientErrorCapture } from "../shared/client-error-log.js";
import { startDialogPage } from "../shared/page-start.js";

startDialogPage();
installClientErrorCapture("feedback-dialog");
