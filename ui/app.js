// The client's page. Every operation goes through window.orvantix.api (each call a Promise; an
// unexpected failure rejects with its message). Text from the service or the state is always put
// in as text, never as markup: the bridge behind this page can restart the program with rights.
'use strict';

(() => {
  const PHASES = {
    disconnected: 'Отключено',
    connecting: 'Подключение…',
    connected: 'Подключено',
    degraded: 'Связь нестабильна',
    reconnecting: 'Переподключение…',
    disconnecting: 'Отключение…',
    error: 'Ошибка подключения',
  };
  const QUALITY = {
    good: 'Хорошее',
    slow: 'Медленное',
    unstable: 'Нестабильное',
    unavailable: 'Нет связи',
    unknown: '—',
  };
  const PAYMENT = {
    pending: 'Ожидаем оплату…',
    waiting_for_capture: 'Подтверждаем оплату…',
    succeeded: 'Оплата прошла, подписка продлена.',
    canceled: 'Платёж отменён.',
  };
  const SNAPSHOT_KEYS = ['phase', 'connected', 'desired', 'ms', 'active_server', 'detail',
    'retry_in', 'region', 'candidate', 'candidates', 'quality', 'typical_ms', 'peak_ms',
    'quality_samples', 'probe'];

  // The state is read while the window shows: every POLL_MS while something moves (a connection
  // on its way, a server check, the user just acted), less often the longer nothing changes.
  // Most reads are light (the connection alone); the whole state is read whenever a light read
  // finds the connection changed, and never less often than POLL_STEADY_MS, so that nothing shown
  // is older than the longest pause.
  const POLL_MS = 1500;
  const POLL_STEADY_MS = 10000;  // the longest pause, while nobody touches the window
  const ACTED_MS = 10000;        // how long the user's touch keeps the quick pace
  const CHECKS_POLL_MS = 200;    // progress of a server check
  const PAYMENT_POLL_MS = 3000;  // state of a payment after buying
  const PAYMENT_POLL_LIMIT = 200;
  const PAYMENT_RETRY_MS = 6000; // how long a service out of reach is asked again unseen

  const $ = (id) => document.getElementById(id);
  const show = (node, on = true) => node.classList.toggle('hidden', !on);
  // Writes only what differs: an unchanged page costs the engine no layout at each poll.
  function setText(node, value) {
    if (node.textContent !== value) node.textContent = value;
  }
  function setClass(node, value) {
    if (node.className !== value) node.className = value;
  }

  // Builds an element; strings among the children become text nodes.
  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value);
    }
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      node.append(typeof child === 'string' ? document.createTextNode(child) : child);
    }
    return node;
  }

  const text = (value) => (value === null || value === undefined ? '' : String(value));
  const msText = (ms) => (typeof ms === 'number' && ms > 0 ? `${Math.round(ms)} мс` : '—');

  function call(name, ...args) {
    const api = window.orvantix && window.orvantix.api;
    if (!api || typeof api[name] !== 'function') {
      return Promise.reject(new Error('Нет связи с приложением'));
    }
    return Promise.resolve(api[name](...args));
  }

  let toastTimer = 0;
  function toast(message, isError = false) {
    const node = $('toast');
    node.textContent = text(message);
    node.classList.toggle('error', isError);
    show(node);
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => show(node, false), 5000);
  }
  const failed = (err) => toast(err && err.message ? err.message : text(err), true);

  // What the page knows.
  const S = {
    state: null,        // the last state record
    update: null,       // the answer of check_update
    checks: {},         // server id -> test figures of the last check
    checking: false,
    checkedList: '',    // server ids of the list already checked automatically
    autostart: null,
    autostartAsked: null,  // what the user switched autostart to, until set_autostart answers
    autostartAsks: 0,      // switches so far: only the answer to the last one settles the switch
    authMode: 'login',
    busy: false,        // a connect or disconnect is on its way
    stateAt: 0,         // when the whole state was last read
    steadyPolls: 0,     // polls in a row that found the connection as it was
    actedAt: 0,         // when the user last touched the window
    paymentId: null,
    paymentPolls: 0,
    paymentLostAt: 0,   // when the first check that found the service out of reach was asked
  };

  // ---- state ----

  function setState(record) {
    if (!record || record.ok !== true) return;
    S.state = record;
    S.stateAt = Date.now();
    render();
  }

  function mergeSnapshot(record) {
    if (!S.state || !record || record.ok !== true) return;
    for (const key of SNAPSHOT_KEYS) {
      if (key in record) S.state[key] = record[key];
    }
    renderConnection();
  }

  // ---- rendering ----

  function render() {
    const st = S.state;
    const force = S.update && S.update.force === true;
    show($('view-loading'), !st && !force);
    show($('view-force'), force);
    show($('view-auth'), !force && !!st && !st.authenticated);
    show($('view-main'), !force && !!st && !!st.authenticated);
    renderUpdate();
    if (!st || force) {
      show($('account-button'), false);
      return;
    }
    renderAccountButton();
    if (st.authenticated) {
      renderServiceBanner();
      renderConnection();
      renderSelection();
      renderSettings();
    }
  }

  function renderUpdate() {
    const u = S.update;
    const offer = !!u && u.update_available === true && u.force !== true;
    show($('update-banner'), offer);
    if (offer) setText($('update-text'), `Доступна новая версия ${text(u.latest)}`);
    if (u && u.force === true) {
      $('force-text').textContent = u.latest
        ? `Версия ${text(u.current)} больше не поддерживается. Установите версию ${text(u.latest)}, чтобы продолжить.`
        : `Версия ${text(u.current)} больше не поддерживается. Установите новую версию, чтобы продолжить.`;
    }
    setText($('version-text'), u && u.current ? `Версия ${text(u.current)}` : '');
  }

  function userEmail(user) {
    return user && typeof user === 'object' && typeof user.email === 'string' ? user.email : '';
  }

  function renderAccountButton() {
    const st = S.state;
    const node = $('account-button');
    show(node, !!st.authenticated);
    setText(node, userEmail(st.user) || 'Аккаунт');
  }

  function renderServiceBanner() {
    const st = S.state;
    let message = '';
    if (st.servers_error) message = text(st.servers_error);
    else if (!st.user) message = 'Не удалось связаться с сервисом. Проверьте подключение к интернету.';
    else if (st.servers.length === 0) message = 'Нет доступных серверов. Обновите список или активируйте подписку.';
    show($('service-banner'), message !== '');
    setText($('service-text'), message);
    show($('service-plans'), st.servers.length === 0 && !!st.user);
  }

  function phaseClass(phase) {
    if (phase === 'connected') return 'state-connected';
    if (phase === 'degraded') return 'state-degraded';
    if (phase === 'error') return 'state-error';
    if (phase === 'connecting' || phase === 'reconnecting' || phase === 'disconnecting') return 'state-busy';
    return 'state-idle';
  }

  function regionById(id) {
    return (S.state.regions || []).find((r) => r.id === id) || null;
  }

  // Flags are pairs of emoji letters. Where no font draws them they show as two empty boxes, so
  // the page asks the engine once: a drawn flag has colour, a missing glyph has none.
  const FLAGS_DRAWN = (() => {
    try {
      const canvas = document.createElement('canvas');
      canvas.width = 32;
      canvas.height = 32;
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      ctx.textBaseline = 'top';
      ctx.font = '24px "Noto Color Emoji", "Apple Color Emoji", "Segoe UI Emoji", sans-serif';
      ctx.fillText('\u{1F1E9}\u{1F1EA}', 0, 0);
      const px = ctx.getImageData(0, 0, 32, 32).data;
      for (let i = 0; i < px.length; i += 4) {
        if (px[i + 3] > 0 && (px[i] !== px[i + 1] || px[i + 1] !== px[i + 2])) return true;
      }
    } catch (err) {
      // No canvas: the letters stand in.
    }
    return false;
  })();

  // A server's flag, or its country's letters where flags are not drawn.
  function flagText(server) {
    if (!server) return FLAGS_DRAWN ? '🌐' : '';
    return FLAGS_DRAWN ? text(server.flag) : text(server.iso2).toUpperCase();
  }

  function flagOf(region) {
    const first = region && region.indices && region.indices.length ? S.state.servers[region.indices[0]] : null;
    return flagText(first);
  }

  function flagNode(value) {
    return el('span', { class: FLAGS_DRAWN ? 'flag' : 'flag letters', text: value });
  }

  // The flag before a name in a line of text; nothing where only letters could stand in.
  const withFlag = (flag, name) => (FLAGS_DRAWN && flag ? `${flag} ${name}` : name);

  function renderConnection() {
    const st = S.state;
    if (!st) return;
    setClass($('connection-card'), `card connection ${phaseClass(st.phase)}`);
    setText($('phase-text'), PHASES[st.phase] || text(st.phase));

    const power = $('power');
    power.disabled = S.busy;
    const label = st.desired ? 'Отключить' : 'Подключить';
    if (power.getAttribute('aria-label') !== label) power.setAttribute('aria-label', label);

    // What the client connects to: the server in use (its identity names it in the list; one
    // that left the list shows no name), else the choice.
    let target = '';
    if (st.active_server && st.desired) {
      const server = st.servers.find((s) => s.id === st.active_server);
      target = server ? withFlag(flagText(server), text(server.label)) : '';
    } else if (st.selection_mode === 'auto') {
      const region = regionById(st.selected_region);
      target = region ? withFlag(flagOf(region), text(region.label)) : '';
    } else {
      const server = st.servers[st.selected];
      target = server ? withFlag(flagText(server), text(server.label)) : '';
    }
    // `candidate` counts from 1 among `candidates` servers of the region being tried.
    if (st.desired && Number.isInteger(st.candidates) && st.candidates > 1 &&
        Number.isInteger(st.candidate) && st.candidate >= 1) {
      const hint = `сервер ${st.candidate} из ${st.candidates}`;
      target = target ? `${target} · ${hint}` : hint;
    }
    setText($('target-text'), target);

    let detail = text(st.detail);
    if (st.phase === 'reconnecting' && st.retry_in > 0) {
      detail = `${detail}${detail ? ' · ' : ''}повтор через ${st.retry_in} с`;
    }
    show($('detail-text'), detail !== '');
    setText($('detail-text'), detail);

    setText($('stat-ms'), st.connected ? msText(st.ms) : '—');
    const quality = $('stat-quality');
    setText(quality, st.connected || st.phase === 'degraded' ? (QUALITY[st.quality] || '—') : '—');
    setClass(quality, `stat-value q-${text(st.quality)}`);
    setText($('stat-typical'), st.connected && st.typical_ms
      ? `${msText(st.typical_ms)} / ${msText(st.peak_ms)}` : '—');
  }

  function availability(available, working, count) {
    if (available === true) return { dot: 'ok', note: `${working} из ${count} доступно` };
    if (available === false) return { dot: 'bad', note: 'Недоступен' };
    return { dot: 'unk', note: count === 1 ? '1 сервер' : `Серверов: ${count}` };
  }

  let listDrawn = '';  // what the list was last drawn from

  function renderSelection() {
    const st = S.state;
    const auto = st.selection_mode === 'auto';
    $('mode-auto').classList.toggle('active', auto);
    $('mode-manual').classList.toggle('active', !auto);
    $('check-button').disabled = S.checking || st.servers.length === 0;

    const items = auto ? st.regions : sortedServers();
    show($('list-empty'), items.length === 0 && !!st.user);
    const drawn = JSON.stringify([auto, st.selected, st.selected_region, st.servers, items]);
    if (drawn === listDrawn) return;
    listDrawn = drawn;
    const place = selectedPlace();
    $('list').replaceChildren(...items.map(auto ? regionRow : serverRow));
    if (place !== null) keepPlace(place);
  }

  // Where the selected row shows in the scrolled area: its top, or null when it is out of view.
  function selectedPlace() {
    const row = $('list').querySelector('.row.selected');
    if (!row) return null;
    const area = $('view-main').querySelector('.scroll').getBoundingClientRect();
    const box = row.getBoundingClientRect();
    return box.bottom <= area.top || box.top >= area.bottom ? null : box.top;
  }

  // A row the user could see stays where it was when a check re-sorts the list, and in view.
  function keepPlace(top) {
    const row = $('list').querySelector('.row.selected');
    if (!row) return;
    $('view-main').querySelector('.scroll').scrollTop += row.getBoundingClientRect().top - top;
    row.scrollIntoView({ block: 'nearest' });
  }

  function regionRow(region) {
    const st = S.state;
    const a = availability(region.available, region.working, region.count);
    const selected = st.selection_mode === 'auto' && region.id === st.selected_region;
    return el('button', {
      class: `row${selected ? ' selected' : ''}`,
      type: 'button',
      onclick: () => selectRegion(region.id),
    },
    flagNode(flagOf(region)),
    el('span', { class: 'row-main' },
      el('span', { class: 'row-title', text: text(region.label) }),
      el('span', { class: 'row-sub muted', text: a.note })),
    el('span', { class: 'row-meta' },
      el('span', { text: region.available === true ? msText(region.ms) : '' }),
      el('span', { class: `dot ${a.dot}` })));
  }

  // Servers with their figures; tested and working first, as the check orders them.
  function sortedServers() {
    const list = S.state.servers.map((s) => Object.assign({}, s, S.checks[s.id] || {}));
    const rank = (s) => (s.available === false ? 2 : typeof s.ms === 'number' && s.ms > 0 ? 0 : 1);
    return list.sort((a, b) => rank(a) - rank(b) || (rank(a) === 0 ? a.ms - b.ms : 0) || a.index - b.index);
  }

  function serverRow(server) {
    const st = S.state;
    const selected = st.selection_mode !== 'auto' && server.index === st.selected;
    const dot = server.available === true ? 'ok' : server.available === false ? 'bad' : 'unk';
    return el('button', {
      class: `row${selected ? ' selected' : ''}`,
      type: 'button',
      onclick: () => selectServer(server.index),
    },
    flagNode(flagText(server)),
    el('span', { class: 'row-main' },
      el('span', { class: 'row-title', text: text(server.label) }),
      el('span', { class: 'row-sub muted', text: server.detail ? text(server.detail) : text(server.country) })),
    el('span', { class: 'row-meta' },
      el('span', { text: server.available === true ? msText(server.ms) : '' }),
      el('span', { class: `dot ${dot}` })));
  }

  function renderSettings() {
    $('bypass').checked = S.state.bypass_ru === true;
    const a = S.autostart;
    const box = $('autostart');
    // A redraw while the prompt for rights is up must not move the switch back.
    box.checked = S.autostartAsked !== null ? S.autostartAsked : !!a && a.enabled === true;
    box.disabled = !a || a.supported !== true;
    // After a logon start without rights the switch's line says so, where autostart is at home.
    let sub = 'Программа запустится свёрнутой в трей';
    if (S.state.rights_note) sub = text(S.state.rights_note);
    else if (a && a.supported !== true) sub = 'Доступно после установки программы';
    setText($('autostart-sub'), sub);
  }

  function renderChecks(record) {
    const bar = $('check-bar');
    const total = record.total || 0;
    const checked = Math.min(record.checked || 0, total);
    show($('check-progress'), record.running === true);
    const width = total ? `${Math.round((checked / total) * 100)}%` : '0%';
    if (bar.style.width !== width) bar.style.width = width;
    setText($('check-text'), `Проверено ${checked} из ${total}`);
    show($('check-error'), !!record.error);
    setText($('check-error'), text(record.error));
  }

  // ---- operations ----

  async function refreshState() {
    setState(await call('get_state'));
    autoCheck();
  }

  async function powerClick() {
    if (!S.state || S.busy) return;
    S.busy = true;
    renderConnection();
    try {
      const wanted = S.state.desired;
      const result = await call(wanted ? 'disconnect' : 'connect');
      if (result.ok) mergeSnapshot(result);
      else refused(result);
    } catch (err) {
      failed(err);
    } finally {
      S.busy = false;
      renderConnection();
    }
  }

  // A refused connect: rights, subscription, or a plain message.
  function refused(result) {
    if (result.need_admin) openAdmin();
    else if (result.need_subscription) openPlans(result.error);
    else toast(result.error, true);
  }

  async function selection(name, arg) {
    try {
      const result = await call(name, arg);
      if (result.ok) setState(result);
      else toast(result.error, true);
    } catch (err) {
      failed(err);
    }
  }
  const selectRegion = (id) => selection('select_region', id);
  const selectServer = (index) => selection('select_server', index);
  const setMode = (mode) => {
    if (S.state && S.state.selection_mode !== mode) selection('set_selection_mode', mode);
  };

  async function setBypass(event) {
    const enabled = event.target.checked;
    try {
      const result = await call('set_bypass', enabled);
      S.state.bypass_ru = result.bypass_ru;
      if (result.reconnecting) toast('Переподключаемся с новыми настройками…');
    } catch (err) {
      failed(err);
    }
    renderSettings();
  }

  async function loadAutostart() {
    try {
      const result = await call('get_autostart');
      if (result.ok) S.autostart = result;
    } catch (err) {
      S.autostart = null;
    }
    if (S.state && S.state.authenticated) renderSettings();
  }

  async function setAutostart(event) {
    const enabled = event.target.checked;
    const ask = ++S.autostartAsks;
    S.autostartAsked = enabled;
    try {
      const result = await call('set_autostart', enabled);
      // An earlier switch answering late says nothing about the later one.
      if (ask !== S.autostartAsks) return;
      if (result.ok) S.autostart = Object.assign({}, S.autostart, { enabled: result.enabled });
      else toast(result.error, true);
    } catch (err) {
      if (ask !== S.autostartAsks) return;
      failed(err);
    }
    S.autostartAsked = null;
    renderSettings();
  }

  async function reload() {
    const button = $('service-refresh');
    button.disabled = true;
    try {
      setState(await call('refresh'));
    } catch (err) {
      failed(err);
    } finally {
      button.disabled = false;
    }
  }

  // ---- server checks ----

  function takeChecks(record) {
    if (!record || record.ok !== true) return;
    const figures = {};
    for (const entry of record.servers || []) {
      if ('available' in entry) figures[entry.id] = entry;
    }
    S.checks = figures;
    if (S.state && Array.isArray(record.regions)) S.state.regions = record.regions;
    S.checking = record.running === true;
    renderChecks(record);
    if (S.state && S.state.authenticated) renderSelection();
  }

  async function startChecks(force) {
    if (S.checking) return;
    S.checking = true;
    renderSelection();
    try {
      takeChecks(await call('ping_servers', force));
      while (S.checking) {
        await new Promise((resolve) => setTimeout(resolve, CHECKS_POLL_MS));
        await visible();
        takeChecks(await call('get_server_checks'));
      }
    } catch (err) {
      S.checking = false;
      failed(err);
    }
    show($('check-progress'), false);
    if (S.state && S.state.authenticated) renderSelection();
  }

  // A freshly loaded list is checked once without force; the service's 60 s rule avoids repeats.
  function autoCheck() {
    const st = S.state;
    if (!st || !st.authenticated || st.servers.length === 0) return;
    const ids = st.servers.map((s) => s.id).join(',');
    if (ids === S.checkedList) return;
    S.checkedList = ids;
    startChecks(false);
  }

  // ---- sign-in ----

  function setAuthMode(mode) {
    S.authMode = mode;
    $('tab-login').classList.toggle('active', mode === 'login');
    $('tab-register').classList.toggle('active', mode === 'register');
    $('auth-submit').textContent = mode === 'login' ? 'Войти' : 'Создать аккаунт';
    const password = $('auth-password');
    password.setAttribute('autocomplete', mode === 'login' ? 'current-password' : 'new-password');
    password.placeholder = mode === 'login' ? 'Ваш пароль' : 'Придумайте пароль';
    show($('auth-error'), false);
  }

  async function submitAuth(event) {
    event.preventDefault();
    if (S.update && S.update.force) return;
    const email = $('auth-email').value.trim();
    const password = $('auth-password').value;
    const errorNode = $('auth-error');
    if (!email || !password) {
      errorNode.textContent = 'Введите почту и пароль';
      show(errorNode);
      return;
    }
    const button = $('auth-submit');
    button.disabled = true;
    show(errorNode, false);
    try {
      const registering = S.authMode === 'register';
      const result = await call(registering ? 'register' : 'login', email, password);
      if (result.ok) {
        $('auth-password').value = '';
        // Registration signs in but loads no server list: the page asks for it, and shows the
        // new account only with its list.
        setState(registering ? await loadAfterRegistering(result) : result);
        autoCheck();
      } else {
        errorNode.textContent = text(result.error);
        show(errorNode);
      }
    } catch (err) {
      errorNode.textContent = err && err.message ? err.message : text(err);
      show(errorNode);
    } finally {
      button.disabled = false;
    }
  }

  async function loadAfterRegistering(registered) {
    try {
      const loaded = await call('refresh');
      return loaded && loaded.ok === true ? loaded : registered;
    } catch (err) {
      return registered;
    }
  }

  async function logout() {
    closeModal('modal-account');
    try {
      setState(await call('logout'));
      S.checks = {};
      S.checkedList = '';
    } catch (err) {
      failed(err);
    }
  }

  // ---- dialogs ----

  function openModal(id) { show($(id)); }
  function closeModal(id) {
    show($(id), false);
    if (id === 'modal-plans') S.paymentId = null;
  }

  function openAccount() {
    const st = S.state;
    const rows = [];
    const add = (label, value) => {
      if (value === '' || value === null || value === undefined) return;
      rows.push(el('dt', { text: label }), el('dd', { text: text(value) }));
    };
    add('Почта', userEmail(st.user));
    const sub = st.user && typeof st.user.subscription === 'object' ? st.user.subscription : null;
    if (sub) {
      add('Тариф', sub.plan || sub.name);
      add('Действует до', sub.expires_at || sub.until);
    }
    add('Серверов', String(st.servers.length));
    add('Версия', S.update && S.update.current);
    $('account-details').replaceChildren(...rows);
    openModal('modal-account');
  }

  function openAdmin() {
    show($('admin-error'), false);
    $('admin-relaunch').disabled = false;
    openModal('modal-admin');
  }

  async function relaunch() {
    const button = $('admin-relaunch');
    button.disabled = true;
    try {
      const result = await call('relaunch_admin');
      if (result.ok) {
        button.textContent = 'Перезапуск…';
        return;
      }
      $('admin-error').textContent = text(result.error);
      show($('admin-error'));
    } catch (err) {
      $('admin-error').textContent = err && err.message ? err.message : text(err);
      show($('admin-error'));
    }
    button.disabled = false;
  }

  function planRow(plan) {
    const title = text(plan.title || plan.name || plan.id);
    const days = plan.days || plan.duration_days;
    const price = plan.price !== undefined && plan.price !== null
      ? `${text(plan.price)} ${text(plan.currency || '₽')}` : '';
    const id = plan.id !== undefined ? plan.id : plan.code !== undefined ? plan.code : plan.name;
    return el('div', { class: 'plan' },
      el('span', { class: 'row-main' },
        el('span', { class: 'row-title', text: title }),
        days ? el('span', { class: 'row-sub muted', text: `${text(days)} дн.` }) : null),
      el('span', { class: 'plan-price', text: price }),
      el('button', { class: 'primary small', type: 'button', onclick: (e) => buy(id, e.target) }, 'Купить'));
  }

  // Servers or an active subscription: the plans extend what the user has.
  function subscribed() {
    const st = S.state;
    const sub = st && st.user && typeof st.user.subscription === 'object' ? st.user.subscription : null;
    return !!st && (st.servers.length > 0 || (!!sub && sub.active === true));
  }

  async function openPlans(reason) {
    const why = text(reason) || (subscribed() ? '' : 'Выберите тариф, чтобы пользоваться VPN.');
    $('plans-reason').textContent = why;
    show($('plans-reason'), why !== '');
    show($('plans-status'), false);
    show($('plans-error'), false);
    $('plans-list').replaceChildren(el('div', { class: 'spinner' }));
    openModal('modal-plans');
    try {
      const result = await call('get_plans');
      if (!result.ok) throw new Error(result.error);
      const plans = Array.isArray(result.plans) ? result.plans : [];
      $('plans-list').replaceChildren(...plans.filter((p) => p && typeof p === 'object').map(planRow));
      if (plans.length === 0) $('plans-list').replaceChildren(el('p', { class: 'muted', text: 'Тарифы сейчас недоступны.' }));
    } catch (err) {
      $('plans-list').replaceChildren();
      $('plans-error').textContent = err && err.message ? err.message : text(err);
      show($('plans-error'));
    }
  }

  // The payment shows one state at a time: a status line, or an error line.
  function planStatus(message) {
    $('plans-status').textContent = message;
    show($('plans-status'));
    show($('plans-error'), false);
  }
  function planError(message) {
    $('plans-error').textContent = message;
    show($('plans-error'));
    show($('plans-status'), false);
  }

  // A payment is followed only when its id came back; without one there is nothing to wait for.
  async function buy(plan, button) {
    button.disabled = true;
    S.paymentId = null;
    show($('plans-status'), false);
    show($('plans-error'), false);
    try {
      const result = await call('buy', plan);
      if (!result.ok) throw new Error(result.error);
      const id = result.payment_id;
      if (id !== null && id !== undefined) {
        planStatus(result.opened
          ? 'Страница оплаты открыта в браузере. Ждём подтверждения…'
          : PAYMENT.pending);
        S.paymentId = id;
        S.paymentPolls = 0;
        S.paymentLostAt = 0;
        pollPayment(id);
      } else if (result.opened) {
        planStatus('Страница оплаты открыта в браузере.');
      } else {
        planError('Не удалось получить страницу оплаты.');
      }
    } catch (err) {
      planError(err && err.message ? err.message : text(err));
    } finally {
      button.disabled = false;
    }
  }

  async function pollPayment(id) {
    while (S.paymentId === id && S.paymentPolls < PAYMENT_POLL_LIMIT) {
      await new Promise((resolve) => setTimeout(resolve, PAYMENT_POLL_MS));
      if (S.paymentId !== id) return;
      S.paymentPolls += 1;
      const asked = Date.now();
      try {
        const result = await call('check_payment', id);
        if (S.paymentId !== id) return;
        if (!result.ok) {
          if (askAgain(result, asked)) continue;
          return;
        }
        S.paymentLostAt = 0;
        const status = result.payment && typeof result.payment === 'object' ? text(result.payment.status) : '';
        planStatus(PAYMENT[status] || 'Ожидаем оплату…');
        if (status === 'succeeded' || status === 'canceled') {
          S.paymentId = null;
          if (status === 'succeeded') {
            setState(await call('refresh'));
            autoCheck();
          }
          return;
        }
      } catch (err) {
        if (S.paymentId !== id) return;
        planError(err && err.message ? err.message : text(err));
        S.paymentId = null;
        return;
      }
    }
  }

  // A failed check of the payment; whether to check again. A refusal (sign-in required, an
  // invalid number) shows at once and ends the wait: asking again gets the same answer. A service
  // out of reach is asked again, unseen for a few turns, then shown while the checks go on.
  // The time unseen counts from when the first failed check was asked (`asked`): a service that
  // never answers makes each check wait its whole time-out, which is already longer.
  function askAgain(result, asked) {
    if (result.unreachable !== true) {
      planError(text(result.error));
      S.paymentId = null;
      return false;
    }
    const now = Date.now();
    if (!S.paymentLostAt) S.paymentLostAt = asked;
    if (now - S.paymentLostAt >= PAYMENT_RETRY_MS) planError(text(result.error));
    return true;
  }

  async function openUpdate() {
    try {
      const result = await call('open_update');
      if (!result.ok) toast(result.error, true);
      else if (!result.opened) toast('Ссылка на обновление недоступна', true);
    } catch (err) {
      failed(err);
    }
  }

  // ---- polling while the window shows ----

  // Resolves at once while the window shows, else once it shows again.
  function visible() {
    if (!document.hidden) return Promise.resolve();
    return new Promise((resolve) => {
      const shown = () => {
        if (document.hidden) return;
        document.removeEventListener('visibilitychange', shown);
        resolve();
      };
      document.addEventListener('visibilitychange', shown);
    });
  }

  // What tells a moving connection from a steady one; the latency of a steady one changes.
  function connectionKey(st) {
    return st ? JSON.stringify([st.authenticated, st.phase, st.desired, st.active_server,
      st.candidate, st.candidates, st.detail]) : '';
  }

  function moving() {
    const phase = S.state && S.state.phase;
    return S.busy || S.checking || phase === 'connecting' || phase === 'reconnecting' ||
      phase === 'disconnecting' || Date.now() - S.actedAt < ACTED_MS;
  }

  // How long until the whole state is as old as the longest pause, when it is read again. A timer
  // may fire a little early by the clock's rounding.
  const stateDueIn = () => S.stateAt + POLL_STEADY_MS - Date.now();
  const stateDue = () => stateDueIn() <= 50;

  // The pause before the next read: shorter when the whole state falls due sooner, unless the
  // read just failed (it would be asked again at once, again and again).
  function pollDelay(failed) {
    const pace = moving() ? POLL_MS : Math.min(POLL_STEADY_MS, POLL_MS * 2 ** Math.min(S.steadyPolls, 8));
    return failed ? pace : Math.min(pace, Math.max(0, stateDueIn()));
  }

  let pollTimer = 0;
  let pollDue = 0;      // when the timer fires
  let polling = false;  // a poll is on its way; it schedules the next one itself

  // Plans the next poll in `delay` ms, unless one comes sooner; none while the window is hidden.
  function schedule(delay) {
    if (polling || document.hidden || (S.update && S.update.force)) return;
    const due = Date.now() + delay;
    if (pollTimer && pollDue <= due) return;
    clearTimeout(pollTimer);
    pollDue = due;
    pollTimer = setTimeout(poll, delay);
  }

  async function poll() {
    pollTimer = 0;
    if (document.hidden || (S.update && S.update.force)) return;
    polling = true;
    const before = connectionKey(S.state);
    let failed = false;
    try {
      if (!S.state || !S.state.authenticated || stateDue()) {
        await refreshState();
      } else {
        // A change the light read shows may have changed what only the whole state holds: the
        // account, the list's error, the regions' figures after a connect-time test.
        const ping = await call('get_ping');
        if (connectionKey(ping) !== before) await refreshState();
        else mergeSnapshot(ping);
      }
    } catch (err) {
      failed = true;  // tried again at the next turn
    }
    polling = false;
    S.steadyPolls = connectionKey(S.state) === before ? S.steadyPolls + 1 : 0;
    schedule(pollDelay(failed));
  }

  // The user acting (or just moving the pointer over the window) brings the quick pace back.
  function acted() {
    S.actedAt = Date.now();
    S.steadyPolls = 0;
    schedule(POLL_MS);
  }
  function pointed() {
    if (Date.now() - S.actedAt > 1000) acted();
  }

  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      clearTimeout(pollTimer);
      pollTimer = 0;
    } else {
      S.steadyPolls = 0;
      schedule(0);
    }
  });

  // ---- start ----

  function bind() {
    document.addEventListener('click', acted, true);
    document.addEventListener('keydown', acted, true);
    document.addEventListener('pointermove', pointed, true);
    window.addEventListener('focus', acted);
    $('power').addEventListener('click', powerClick);
    $('mode-auto').addEventListener('click', () => setMode('auto'));
    $('mode-manual').addEventListener('click', () => setMode('manual'));
    $('check-button').addEventListener('click', () => startChecks(true));
    $('bypass').addEventListener('change', setBypass);
    $('autostart').addEventListener('change', setAutostart);
    $('service-refresh').addEventListener('click', reload);
    $('service-plans').addEventListener('click', () => openPlans(S.state && S.state.servers_error));
    $('account-button').addEventListener('click', openAccount);
    $('account-logout').addEventListener('click', logout);
    $('account-plans').addEventListener('click', () => {
      closeModal('modal-account');
      openPlans('');
    });
    $('admin-relaunch').addEventListener('click', relaunch);
    $('update-open').addEventListener('click', openUpdate);
    $('force-open').addEventListener('click', openUpdate);
    $('tab-login').addEventListener('click', () => setAuthMode('login'));
    $('tab-register').addEventListener('click', () => setAuthMode('register'));
    $('auth-form').addEventListener('submit', submitAuth);
    for (const overlay of document.querySelectorAll('.overlay')) {
      for (const closer of overlay.querySelectorAll('[data-close]')) {
        closer.addEventListener('click', () => closeModal(overlay.id));
      }
    }
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      for (const overlay of document.querySelectorAll('.overlay:not(.hidden)')) closeModal(overlay.id);
    });
  }

  async function start() {
    bind();
    // The version check comes first: a forced update blocks signing in.
    try {
      S.update = await call('check_update');
    } catch (err) {
      S.update = null;
    }
    render();
    if (S.update && S.update.force) return;
    try {
      await refreshState();
    } catch (err) {
      failed(err);
    }
    // Once per start: after a start with "--minimized" this is what connects.
    try {
      const auto = await call('maybe_autoconnect');
      // After a logon start without rights the note under the autostart switch says why.
      if (auto.ok === false && !(auto.need_admin && S.state && S.state.rights_note)) refused(auto);
      else if (auto.started !== false) mergeSnapshot(auto);
    } catch (err) {
      failed(err);
    }
    loadAutostart();
    schedule(POLL_MS);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
