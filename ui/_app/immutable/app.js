// One script for every page: a small client of the server's API and the behaviour of the
// pages that talk to it. A page names its behaviour in <body data-page="...">.
(function () {
  "use strict";

  var AUTH_KEY = "tallowfen.auth";

  // ---- API ------------------------------------------------------------------------------------

  // Sends a JSON request; resolves to the decoded reply, rejects with {status, message, data}.
  function api(method, path, body, headers) {
    var init = { method: method, headers: Object.assign({ Accept: "application/json" }, headers || {}) };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    var auth = loadAuth();
    if (auth && auth.token && !init.headers.Authorization) init.headers.Authorization = auth.token;
    return fetch(path, init).then(function (res) {
      return res.text().then(function (text) {
        var data = null;
        if (text) {
          try { data = JSON.parse(text); } catch (e) { data = { message: text }; }
        }
        if (!res.ok) {
          var err = {
            status: res.status,
            message: (data && data.message) || res.statusText || "Request failed.",
            data: (data && data.data) || {},
          };
          throw err;
        }
        return data;
      });
    }, function () {
      throw { status: 0, message: "The server cannot be reached.", data: {} };
    });
  }

  function loadAuth() {
    try { return JSON.parse(window.localStorage.getItem(AUTH_KEY) || "null"); } catch (e) { return null; }
  }
  function saveAuth(reply) {
    window.localStorage.setItem(AUTH_KEY, JSON.stringify({ token: reply.token, record: reply.record }));
  }
  function clearAuth() { window.localStorage.removeItem(AUTH_KEY); }

  function signIn(identity, password) {
    return api("POST", "/api/collections/users/auth-with-password",
               { identity: identity, password: password }).then(function (reply) {
      saveAuth(reply);
      return reply;
    });
  }

  // ---- Page helpers ----------------------------------------------------------------------------

  function $(selector, root) { return (root || document).querySelector(selector); }
  function query(name) { return new URLSearchParams(window.location.search).get(name) || ""; }

  // Only paths of this site are followed after sign-in.
  function safeNext(next) {
    return next && next.charAt(0) === "/" && next.charAt(1) !== "/" && next.charAt(1) !== "\\" ? next : "/kw";
  }

  function setStatus(form, text, kind) {
    var el = $(".form-status", form.parentNode);
    if (!el) return;
    el.textContent = text || "";
    el.className = "status form-status" + (kind ? " " + kind : "");
  }

  function clearFieldErrors(form) {
    form.querySelectorAll(".field-error").forEach(function (el) { el.remove(); });
    form.querySelectorAll("[aria-invalid]").forEach(function (el) {
      el.removeAttribute("aria-invalid");
      el.removeAttribute("aria-describedby");
    });
  }

  // Shows an API error: its message in the status line, field errors next to their inputs.
  function showError(form, err) {
    clearFieldErrors(form);
    setStatus(form, err.message, "error");
    Object.keys(err.data || {}).forEach(function (name) {
      var input = form.elements[name];
      var info = err.data[name];
      if (!input || !info || !info.message) return;
      var note = document.createElement("span");
      note.className = "field-error";
      note.id = "error-" + name;
      note.textContent = info.message;
      input.setAttribute("aria-invalid", "true");
      input.setAttribute("aria-describedby", note.id);
      input.insertAdjacentElement("afterend", note);
    });
  }

  // Runs `action(values)` on submit with the button disabled; `action` returns a promise.
  function onSubmit(form, action) {
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      var button = $("button[type=submit]", form);
      var values = {};
      Array.prototype.forEach.call(form.elements, function (el) { if (el.name) values[el.name] = el.value; });
      clearFieldErrors(form);
      setStatus(form, "Working…");
      if (button) button.disabled = true;
      Promise.resolve().then(function () { return action(values); }).then(function () {
        // An action that said nothing of its own leaves no "Working…" behind.
        var el = $(".form-status", form.parentNode);
        if (el && el.textContent === "Working…") setStatus(form, "");
      }, function (err) {
        showError(form, err && err.message ? err : { message: String(err), data: {} });
      }).then(function () { if (button) button.disabled = false; });
    });
  }

  function localError(message, field) {
    var data = {};
    if (field) data[field] = { message: message };
    return { status: 0, message: message, data: data };
  }

  // ---- Pages -----------------------------------------------------------------------------------

  var pages = {};

  pages.install = function () {
    var form = $("#install-form");
    var done = $("#install-done");
    // After set-up anyone may ask; before it the server wants the key, which we do not have yet.
    api("GET", "/api/tallowfen/v1/system/init-status").then(function (reply) {
      if (reply && reply.initialized) { form.hidden = true; done.hidden = false; }
    }, function () {});
    onSubmit(form, function (v) {
      var key = v.setup_key.trim();
      if (!key) throw localError("Enter the setup key printed by the server.", "setup_key");
      if (v.password.length < 8) throw localError("Password must be at least 8 characters.", "password");
      if (v.password !== v.password_confirm) throw localError("The passwords don't match.", "password_confirm");
      var headers = { "X-Setup-Key": key };
      return api("GET", "/api/tallowfen/v1/system/init-status", undefined, headers).then(function (reply) {
        if (reply.initialized) { form.hidden = true; done.hidden = false; return null; }
        return api("POST", "/api/tallowfen/v1/system/initialize",
                   { email: v.email.trim(), password: v.password }, headers).then(function () {
          setStatus(form, "Set-up finished. Signing you in…", "ok");
          return signIn(v.email.trim(), v.password).then(function () {
            window.location.assign("/kw");
          }, function () { window.location.assign("/login"); });
        });
      });
    });
  };

  pages.login = function () {
    var form = $("#login-form");
    onSubmit(form, function (v) {
      return signIn(v.identity.trim(), v.password).then(function () {
        window.location.assign(safeNext(query("next")));
      });
    });
  };

  pages.signup = function () {
    var form = $("#signup-form");
    var sent = $("#signup-sent");
    var email = "";
    if (query("invite")) form.elements.pending_account_invite.value = query("invite");
    onSubmit(form, function (v) {
      if (v.password !== v.passwordConfirm) throw localError("The passwords don't match.", "passwordConfirm");
      email = v.email.trim();
      var body = { email: email, password: v.password, passwordConfirm: v.passwordConfirm };
      if (v.pending_account_invite.trim()) body.pending_account_invite = v.pending_account_invite.trim();
      return api("POST", "/api/collections/users/records", body).then(function (record) {
        // The server stored the sign-up; whether it leads to an account is decided when the
        // address is confirmed, so say only what is known now.
        form.hidden = true;
        sent.hidden = false;
        $("#signup-email").textContent = (record && record.email) || email;
        var invited = !!body.pending_account_invite;
        $("#signup-invited").hidden = !invited;
        $("#signup-uninvited").hidden = invited;
      });
    });
    var resend = $("#resend-verification");
    resend.addEventListener("click", function () {
      resend.disabled = true;
      api("POST", "/api/collections/users/request-verification", { email: email }).then(function () {
        $("#resend-status").textContent = "If the address awaits confirmation, a link is on its way.";
      }, function (err) {
        $("#resend-status").textContent = err.message;
      }).then(function () { resend.disabled = false; });
    });
  };

  pages["forgot-password"] = function () {
    var form = $("#forgot-form");
    onSubmit(form, function (v) {
      return api("POST", "/api/collections/users/request-password-reset", { email: v.email.trim() }).then(function () {
        setStatus(form, "If an account uses this address, a reset link is on its way.", "ok");
      });
    });
  };

  pages["confirm-password-reset"] = function () {
    var form = $("#reset-form");
    var token = query("t") || query("token");
    if (!token) { setStatus(form, "This link is incomplete: open the link from the e-mail again.", "error"); }
    onSubmit(form, function (v) {
      if (v.password !== v.passwordConfirm) throw localError("The passwords don't match.", "passwordConfirm");
      return api("POST", "/api/collections/users/confirm-password-reset",
                 { token: token, password: v.password, passwordConfirm: v.passwordConfirm }).then(function () {
        form.hidden = true;
        $("#reset-done").hidden = false;
      });
    });
  };

  pages["confirm-email"] = function () {
    var status = $("#confirm-status");
    var token = query("t") || query("token");
    if (!token) {
      status.textContent = "This link is incomplete: open the link from the e-mail again.";
      status.className = "status error";
      return;
    }
    api("POST", "/api/collections/users/confirm-verification", { token: token }).then(function () {
      status.textContent = "Your e-mail address is confirmed. You can sign in now.";
      status.className = "status ok";
      $("#confirm-next").hidden = false;
    }, function (err) {
      status.textContent = "The address could not be confirmed: " + err.message;
      status.className = "status error";
    });
  };

  pages["oauth-callback"] = function () {
    var params = {};
    new URLSearchParams(window.location.search).forEach(function (value, key) { params[key] = value; });
    if (window.opener && window.opener !== window) {
      window.opener.postMessage({ type: "oauth-callback", params: params }, window.location.origin);
      window.close();
    }
    if (params.error) $("#callback-status").textContent = "Sign-in was not completed: " + params.error;
  };

  pages.signout = function () {
    clearAuth();
    window.location.replace("/");
  };

  pages.app = function () {
    var auth = loadAuth();
    if (!auth || !auth.token) {
      window.location.replace("/login?next=" + encodeURIComponent(window.location.pathname + window.location.search));
      return;
    }
    // Checks the token (and renews it); a refused one sends the person to sign in again.
    api("POST", "/api/collections/users/auth-refresh").then(function (reply) {
      saveAuth(reply);
      $("#user-email").textContent = (reply.record && reply.record.email) || "";
      // The top-level workspaces of the person's account (the record rules scope the list).
      var filter = encodeURIComponent("parent = ''");
      return api("GET", "/api/collections/vq_workspaces/records?perPage=200&sort=name&filter=" + filter);
    }).then(function (reply) {
      var items = (reply && reply.items) || [];
      var list = $("#workspaces");
      list.textContent = "";
      if (!items.length) { $("#workspaces-empty").hidden = false; return; }
      items.forEach(function (ws) {
        var li = document.createElement("li");
        li.textContent = ws.name || ws.id;
        list.appendChild(li);
      });
    }).catch(function (err) {
      if (err.status === 401) {
        clearAuth();
        window.location.replace("/login?next=" + encodeURIComponent(window.location.pathname));
        return;
      }
      $("#app-status").textContent = err.message;
      $("#app-status").className = "status error";
    });
  };

  // Pages that only send the browser elsewhere: <body data-page="redirect" data-to="/path">.
  pages.redirect = function () {
    window.location.replace(document.body.getAttribute("data-to") || "/");
  };

  document.addEventListener("DOMContentLoaded", function () {
    var auth = loadAuth();
    document.querySelectorAll("[data-when-signed-in]").forEach(function (el) { el.hidden = !auth; });
    document.querySelectorAll("[data-when-signed-out]").forEach(function (el) { el.hidden = !!auth; });
    var page = pages[document.body.getAttribute("data-page")];
    if (page) page();
  });

  window.tallowfen = { api: api, signIn: signIn, loadAuth: loadAuth, clearAuth: clearAuth };
})();
