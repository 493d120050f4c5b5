// The page's script. Loading the bridge opens the channel and subscribes it before anything else runs.
import "./shell/bridge";
import { start } from "./main";

start();
