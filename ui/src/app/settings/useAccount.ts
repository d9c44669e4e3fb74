// The signed-in user's account record.
import { useEffect, useState } from "preact/hooks";
import { getRecord } from "../../api/client";
import type { AccountRecord } from "../../api/types";

export function useAccount(id: string | undefined): [AccountRecord | null, (a: AccountRecord) => void] {
  const [account, setAccount] = useState<AccountRecord | null>(null);
  useEffect(() => {
    if (id) getRecord<AccountRecord>("accounts", id).then(setAccount, () => setAccount(null));
  }, [id]);
  return [account, setAccount];
}
