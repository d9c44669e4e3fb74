// The end of an OAuth round trip opened in a pop-up: hands the parameters to the opener.
import { useEffect, useState } from "preact/hooks";

export function OAuthCallback() {
  const [text, setText] = useState("You can close this window.");
  useEffect(() => {
    const params: Record<string, string> = {};
    new URLSearchParams(window.location.search).forEach((v, k) => {
      params[k] = v;
    });
    if (params["error"]) setText(`Sign-in was not completed: ${params["error"]}`);
    if (window.opener && window.opener !== window) {
      (window.opener as Window).postMessage({ type: "oauth-callback", params }, window.location.origin);
      window.close();
    }
  }, []);
  return (
    <>
      <p class="status" role="status">{text}</p>
      <p><a href="/login">Back to sign in</a></p>
    </>
  );
}
