// Seed: values of every type where the getters expect text, numbers that do not round trip simply.
var settings = {"a":{"b":{"c":[1,2,{"d":null}]}},"scene":{"x":0.1,"y":1e300,"z":-0},"vis":{"title":true},"f":function(){return 1;},"u":undefined,"s":"\u0001\t\\"};
settings.scene.w = settings.scene.x * 3;
