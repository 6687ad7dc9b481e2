// Helpers of the demo's start-up script (data/script.js runs after this file).

// A member of settings.demo, stored with its default when missing (so settings.js lists it).
function demoSetting(name, def) {
  var value = settings.demo[name];
  if (value == undefined) {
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
