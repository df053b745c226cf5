// The script the native core injects into every page it serves.
import { installBridge } from './bridge';

installBridge(window as unknown as Parameters<typeof installBridge>[0]);
