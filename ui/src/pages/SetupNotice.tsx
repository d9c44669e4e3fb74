// A pointer to /install while the installation has no administrator yet.
import { useEffect, useState } from "preact/hooks";
import { needsSetup } from "../api/client";

export function SetupNotice() {
  const [pending, setPending] = useState(false);
  useEffect(() => {
    needsSetup().then((v) => setPending(v === true), () => undefined);
  }, []);
  if (!pending) return null;
  return (
    <p class="notice" role="status">
      This installation is not set up yet. <a href="/install">Set it up with the setup key</a>.
    </p>
  );
}
