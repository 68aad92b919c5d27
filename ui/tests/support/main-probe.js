// Built into the main page of the tests' own page builds only: hands the test some of the
// page's own operations (those of the parts the page made).
import {
  authHeaders,
  currentUser,
  openRenameSessionModal,
  openSessionDetails,
  requireSignedIn,
} from "../../src/pages/main.js";

window.__kestanProbe = { authHeaders, currentUser, requireSignedIn, openSessionDetails, openRenameSessionModal };
