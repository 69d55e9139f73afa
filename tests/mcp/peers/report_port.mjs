// Preloaded into a reference server (node --import) started with PORT=0:
// writes the port its listener got to ORVANE_TEST_PORT_FILE, so a test
// learns the port of its own child instead of racing other processes for a
// port it picked beforehand. The file is renamed into place, never seen half
// written.
import fs from "node:fs";
import net from "node:net";

const target = process.env.ORVANE_TEST_PORT_FILE;
if (!target) throw new Error("ORVANE_TEST_PORT_FILE is not set");

const listen = net.Server.prototype.listen;
let reported = false;
net.Server.prototype.listen = function (...args) {
  this.once("listening", () => {
    const address = this.address();
    if (reported || address === null || typeof address !== "object") return;
    reported = true;
    fs.writeFileSync(`${target}.part`, String(address.port));
    fs.renameSync(`${target}.part`, target);
  });
  return listen.apply(this, args);
};
