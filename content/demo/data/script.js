// The demo: one scene at a time under the "UI" scene, cross-fading to another one picked at random
// every demo.cycle seconds (0: never). Keys: n next scene, s screenshot, f full screen and back (in
// the stand-alone program; in Winamp the player's own full screen). The setting demo.scene names the
// scene to show first and to stay on until n is pressed (tests choose their picture so); a scene
// that cannot start says so on the display, and log.txt tells why.

var demoCurrent = "";
var demoNext = "";
var demoClock = 0.0;
var demoCycle = 20;
var demoPinned = "";
var demoFading = 0;

function onInit() {
  demoCycle = demoSettingInt("cycle", 20);
  demoPinned = demoSetting("scene", "");
  var keys = "n next scene, s screenshot";
  if (PLUGIN_TYPE == "STANDALONE" || PLUGIN_TYPE == "WINAMP") keys = keys + ", f full screen";
  printOSD("Vireluma demo - keys: " + keys);
}

function onKill() {
  // Settings.js keeps the windowed place, so the next start does not open a window of the screen's size.
  if (demoFullScreen) demoToggleFullScreen();
}

function onScenesLoaded() {
  var first = demoPinned;
  if (first == "") first = demoPick("");
  if (first == "") {
    printOSD("?The demo found no scenes to show");
    return;
  }
  demoShow(first);
}

// Shows `id` alone. A scene that is not loaded, or whose program cannot be loaded or initialised,
// stays out of the render list (the engine logs why): then one line says so, and it stays on the
// display while nothing shows.
function demoShow(id) {
  renderSceneRemoveAll();
  demoFading = 0;
  demoNext = "";
  demoClock = 0.0;
  demoCurrent = "";
  renderSceneInsert(id, -1);
  if (renderSceneFind(id) >= 0) {
    demoCurrent = id;
    printOSD("#" + demoTitle(id));
  } else {
    demoFailed(id);
  }
}

// The engine has logged why the scene could not start; the display points there.
function demoFailed(id) {
  printOSD("?Scene '" + id + "' failed to start: see log.txt");
}

// Cross-fades to the next scene (prepared, or picked now); without the fade scene it just switches.
function demoStartFade() {
  if (demoNext == "") demoNext = demoPick(demoCurrent);
  if (demoNext == "") {
    demoClock = 0.0;
    return;
  }
  if (demoCurrent == "" || findSceneId("fade") == "") {
    demoShow(demoNext);
    return;
  }
  renderSceneInsert(demoNext, -1);
  if (renderSceneFind(demoNext) < 0) {
    demoFailed(demoNext);
    demoNext = "";
    demoClock = 0.0;
    return;
  }
  renderSceneInsert("fade", -1);
  demoFading = 1;
  printOSD("#" + demoTitle(demoNext));
}

// Ends the cross-fade once the fade scene says it has finished.
function demoCheckFade() {
  var fade = findSceneId("fade");
  if (renderSceneFind("fade") < 0) {
    demoFading = 0;
    return;
  }
  if (getSceneInfo(fade, "finished") == 1) {
    renderSceneRemove("fade");
    renderSceneRemove(demoCurrent);
    demoCurrent = demoNext;
    demoNext = "";
    demoFading = 0;
    demoClock = 0.0;
  }
}

function onFrame() {
  if (demoCurrent == "") return;
  if (renderScenes() == 0) {
    // A scene's program failed and the render list was emptied: go on with another scene (or the
    // same one when it is the only one).
    var next = demoPick(demoCurrent);
    if (next == "") next = demoCurrent;
    demoShow(next);
    return;
  }
  if (demoFading) {
    demoCheckFade();
    return;
  }
  if (demoPinned != "") return;
  if (demoCycle <= 0) return;
  demoClock = demoClock + timePass;
  if (demoNext == "" && demoClock > demoCycle - 3) {
    // Initialise the next scene ahead of its turn, a little each frame.
    demoNext = demoPick(demoCurrent);
    if (demoNext != "") renderSceneInitialise(demoNext);
  }
  if (demoClock >= demoCycle) demoStartFade();
}

function onKeyPress(key) {
  if (key == "n" || key == "N") {
    demoPinned = "";
    if (!demoFading) demoStartFade();
  }
  if (key == "s" || key == "S") screenshot();
  if (key == "f" || key == "F") demoToggleFullScreen();
}
