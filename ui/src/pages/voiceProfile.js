import { startDialogPage } from "../shared/page-start.js";

startDialogPage();
