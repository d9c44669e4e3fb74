// The interactive public pages by their <body data-page> name.
import type { FunctionComponent } from "preact";
import { Install } from "./Install";
import { Login } from "./Login";
import { OAuthCallback } from "./OAuthCallback";
import { ConfirmEmail, ConfirmPasswordReset, ForgotPassword } from "./Recovery";
import { SetupNotice } from "./SetupNotice";
import { Signup } from "./Signup";

export const byName: Record<string, FunctionComponent> = {
  install: Install,
  login: Login,
  signup: Signup,
  "forgot-password": ForgotPassword,
  "confirm-password-reset": ConfirmPasswordReset,
  "confirm-email": ConfirmEmail,
  "oauth-callback": OAuthCallback,
  landing: SetupNotice,
};
