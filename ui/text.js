"use strict";
// The two text sets of the page and the small flag drawings.

// Russian plural of "day" for a count: 1, 21, 101 → день; 2–4, 22–24 → дня; the rest → дней.
function ruDays(n) {
  const tens = n % 100;
  const ones = n % 10;
  if (ones === 1 && tens !== 11) {
    return "день";
  }
  if (ones >= 2 && ones <= 4 && (tens < 10 || tens > 19)) {
    return "дня";
  }
  return "дней";
}

const EN = {
  idleTitle: "The bridge is open",
  idleSub: "Press the button to lower it",
  busyTitle: "Lowering the bridge…",
  busySub: "Usually a couple of seconds",
  onTitle: "The bridge is down",
  capOff: "Lower the bridge",
  capBusy: "Cancel",
  capOn: "Press to raise it",
  network: "Tovlen is unreachable. Check your internet and press again",
  access: "Your access has ended. Renew it in Telegram or enter a code",
  bridge: "The bridge did not come down. Press again or pick another country",
  code: "This code was not found or has been used",
  left: (n) => `${n} ${n === 1 ? "day" : "days"} left`,
  lastDay: "Last day",
  until: "until",
  noAccess: "No access yet",
  noAccessSub: "Sign in with Telegram or enter a code",
  checking: "Checking access…",
  route: "Route",
  routeLead: "Where the bridge leads",
  smart: "Two worlds",
  smartHint: "Foreign sites through Europe, Russian ones as at home",
  smartShort: "Calls and social → Europe · Banks → as at home",
  best: "best",
  oneCountry: "One country for everything",
  oneHint: "Everything through one country",
  back: "Back",
  menu: "Access and help",
  telegram: "Sign in with Telegram",
  renew: "Renew in Telegram",
  codeHint: "Code",
  redeem: "Apply",
  waitTelegram: "Confirm the sign-in in Telegram — this window will update itself",
  support: "Support",
  privacy: "Privacy policy",
  terms: "Terms of use",
  scope: "The bridge works for browsers and apps that follow the system network settings.",
  setupTitle: "One permission and you are set",
  setupWhat:
    "While the bridge is down, Tovlen changes the system network settings: browsers and apps go through the bridge.",
  setupBack: "Raise the bridge or close the window and the settings return to what they were.",
  setupKnow: "We do not record the sites you open and do not keep your traffic.",
  dock: "Keep Tovlen in the Dock",
  agree: "Allow and continue",
  setupFine: "To withdraw the permission, remove the app.",
  update: "A new version of Tovlen is out — download",
  countries: {
    DE: "Germany",
    NL: "Netherlands",
    FI: "Finland",
    AT: "Austria",
    US: "USA",
    RU: "Russia",
  },
};

const RU = {
  idleTitle: "Мост разведён",
  idleSub: "Нажмите кнопку — сведём мост",
  busyTitle: "Сводим мост…",
  busySub: "Обычно это пара секунд",
  onTitle: "Мост сведён",
  capOff: "Свести мост",
  capBusy: "Отменить",
  capOn: "Нажмите, чтобы развести",
  network: "Нет связи с Tovlen. Проверьте интернет и нажмите ещё раз",
  access: "Доступ закончился. Продлите его в Telegram или введите код",
  bridge: "Мост не свёлся. Нажмите ещё раз или выберите другую страну",
  code: "Такой код не найден или уже использован",
  left: (n) => `Осталось ${n} ${ruDays(n)}`,
  lastDay: "Последний день",
  until: "до",
  noAccess: "Доступа пока нет",
  noAccessSub: "Войдите через Telegram или введите код",
  checking: "Проверяем доступ…",
  route: "Маршрут",
  routeLead: "Куда ведёт мост",
  smart: "Два мира",
  smartHint: "Зарубежное — через Европу, российское — как дома",
  smartShort: "Звонки и соцсети → Европа · Банки → как дома",
  best: "лучше всего",
  oneCountry: "Одна страна для всего",
  oneHint: "Всё — через одну страну",
  back: "Назад",
  menu: "Доступ и помощь",
  telegram: "Войти через Telegram",
  renew: "Продлить в Telegram",
  codeHint: "Код",
  redeem: "Применить",
  waitTelegram: "Подтвердите вход в Telegram — окно обновится само",
  support: "Поддержка",
  privacy: "Политика конфиденциальности",
  terms: "Условия использования",
  scope: "Мост работает для браузеров и приложений, которые следуют системным настройкам сети.",
  setupTitle: "Одно разрешение — и готово",
  setupWhat:
    "Пока мост сведён, Tovlen меняет системные настройки сети: браузеры и приложения идут через мост.",
  setupBack: "Разведите мост или закройте окно — и настройки вернутся к прежним.",
  setupKnow: "Мы не записываем, какие сайты вы открываете, и не храним ваш трафик.",
  dock: "Закрепить Tovlen в Dock",
  agree: "Разрешить и продолжить",
  setupFine: "Отозвать разрешение можно, удалив приложение.",
  update: "Вышла новая версия Tovlen — скачать",
  countries: {
    DE: "Германия",
    NL: "Нидерланды",
    FI: "Финляндия",
    AT: "Австрия",
    US: "США",
    RU: "Россия",
  },
};

// Equal horizontal bands over the 20 by 14 field, top to bottom.
function bands(...colors) {
  const h = 14 / colors.length;
  return colors.map((c, i) => `<rect y="${i * h}" width="20" height="${h}" fill="${c}"/>`).join("");
}

const FLAGS = {
  DE: bands("#1c1c1c", "#d32f2f", "#f2c230"),
  NL: bands("#b5332e", "#f4f1ea", "#2b4a8c"),
  AT: bands("#c8312c", "#f4f1ea", "#c8312c"),
  RU: bands("#f4f1ea", "#2b4a8c", "#c8312c"),
  FI:
    '<rect width="20" height="14" fill="#f4f1ea"/>' +
    '<rect y="5.3" width="20" height="3.4" fill="#2b4a8c"/>' +
    '<rect x="4.8" width="3.4" height="14" fill="#2b4a8c"/>',
  US:
    bands("#b5332e", "#f4f1ea", "#b5332e", "#f4f1ea", "#b5332e", "#f4f1ea", "#b5332e") +
    '<rect width="9" height="8" fill="#2b4a8c"/>',
};

// Markup of the flag drawing for a country code; empty for a code without one.
function flag(code) {
  if (typeof code !== "string" || !Object.hasOwn(FLAGS, code)) {
    return "";
  }
  return `<svg class="flag" viewBox="0 0 20 14" aria-hidden="true">${FLAGS[code]}</svg>`;
}
