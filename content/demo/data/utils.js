// Helpers of the demo's start-up script (data/script.js runs after this file).

// A member of settings.demo, stored with its default when missing (so settings.js lists it). The test
// is "===": the script's "==" takes a stored 0 for undefined.
function demoSetting(name, def) {
  var value = settings.demo[name];
  if (value === undefined) {
    settings.demo[name] = def;
    value = def;
  }
  return value;
}

// The same as an integer (settings.js may hold it as a string).
function demoSettingInt(name, def) {
  return Integer.parseInt(demoSetting(name, def));
}

// A scene of type "scene" picked at random by weight, other than `exclude` when another exists;
// "" when there is none.
function demoPick(exclude) {
  var id = getRandomScene("scene", "");
  var tries = 0;
  while (id == exclude && tries < 16) {
    id = getRandomScene("scene", "");
    tries = tries + 1;
  }
  if (id == exclude) return "";
  return id;
}

// The scene's "Title", or its id.
function demoTitle(id) {
  var index = findSceneId(id);
  if (index == "") return id;
  var title = getSceneInfo(index, "Title");
  if (title == "") return id;
  return title;
}

// Full screen and back, in the stand-alone program only: a plug-in's window belongs to its player
// (Winamp's "f" is the player's own full screen). Full screen covers the monitor that holds the
// middle of the window; back, the window takes the place it had.
var demoFullScreen = 0;
var demoWindowed = {};

function demoToggleFullScreen() {
  if (PLUGIN_TYPE != "STANDALONE") return;
  if (demoFullScreen) {
    setWindowPosition(demoWindowed.x, demoWindowed.y, demoWindowed.width, demoWindowed.height, 1);
    demoFullScreen = 0;
    return;
  }
  demoWindowed = demoWindowPlace();
  var screen = demoMonitorAt(demoWindowed.x + demoWindowed.width / 2, demoWindowed.y + demoWindowed.height / 2);
  if (screen == undefined) return;
  setWindowPosition(screen.x, screen.y, screen.width, screen.height, 0);
  demoFullScreen = 1;
}

// The window's place: scripts cannot read it, so it is the one the engine opened the window at
// (settings.window, the size within the engine's limits of 16 to 2048).
function demoWindowPlace() {
  var place = {};
  place.x = demoWindowSetting("left", 4);
  place.y = demoWindowSetting("top", 24);
  place.width = demoWithin(demoWindowSetting("width", 640), 16, 2048);
  place.height = demoWithin(demoWindowSetting("height", 480), 16, 2048);
  return place;
}

function demoWithin(value, low, high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

function demoWindowSetting(name, def) {
  if (settings.window == undefined) return def;
  var value = settings.window[name];
  if (value === undefined) return def;
  return Integer.parseInt(value);
}

// The monitor that holds the point (x, y); the first monitor when none does, the whole desktop
// when there are none to tell.
function demoMonitorAt(x, y) {
  var first = getMonitorPosition(0);
  if (first == undefined) return getMonitorPosition(-1);
  var m = first;
  var i = 0;
  while (m != undefined && i < 16) {
    if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return m;
    i = i + 1;
    m = getMonitorPosition(i);
  }
  return first;
}
