// Seed: the settings object holding itself, so that what a script adds shows inside the copy.
var settings = {"scene": {"x": 1}, "updater": {"host": "", "http_timeout": "60"}};
settings.scene.w = settings;
