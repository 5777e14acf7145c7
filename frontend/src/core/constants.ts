// Values shared by every module of the front-end.

/** Address of the engine on the loopback interface. */
export const ENGINE_BASE = "http://127.0.0.1:33045";

/** The application's name as the user sees it. */
export const PRODUCT_TITLE = "Tavo Raw";

/** Version of the running application until the update check answers. */
export const APP_VERSION = "2.2.0";

