import { render } from "preact";
import { setzeKatalog } from "./sprache";
import { Shell } from "./shell";
import "./stil.css";

const roh = document.getElementById("fendrel-katalog")?.textContent ?? "{}";
let katalog = {};
try {
  katalog = JSON.parse(roh);
} catch {
  katalog = {};
}
setzeKatalog(katalog, document.documentElement.lang || "de");
const ziel = document.getElementById("app");
if (ziel) render(<Shell />, ziel);
