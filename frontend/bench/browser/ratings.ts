// The rating-key benchmark in a real page: the page skeleton and style sheet of the product,
// a 10,000-photo shoot, and key presses timed inside the page (forced layout included).

import "../../src/app/styles.css";
import skeleton from "../../index.html?raw";
import { mountRatingBench } from "../cull/ratingsFixture";

document.body.innerHTML = /<body[^>]*>([\s\S]*)<\/body>/.exec(skeleton)![1];
const bench = mountRatingBench();

(window as unknown as { __ratings: unknown }).__ratings = {
  /**
   * Presses a rating key `keys` times in a view; answers milliseconds per key of script alone
   * (the layout of each key is forced outside the timed part) and with that layout.
   */
  keys(mode: "loupe" | "grid", filtered: boolean, keys: number): [number, number] {
    bench.view(mode, filtered);
    void document.body.offsetHeight;
    let script = 0;
    let layout = 0;
    for (let i = 0; i < keys; i++) {
      const t0 = performance.now();
      bench.rateInPlace();
      const t1 = performance.now();
      // Reading a size forces the layout the key's repaint caused.
      void document.body.offsetHeight;
      const t2 = performance.now();
      script += t1 - t0;
      layout += t2 - t1;
    }
    return [script / keys, (script + layout) / keys];
  },
};
