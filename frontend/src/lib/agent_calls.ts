// The agent panel's calls, typed by the core's declarations.
import type { AgentChatHistoryMessage, AgentBridgeCommandResult } from '../../../src/bindings/bindings';
import { command, mutation } from '../commands';

export const agentCalls = {
  askForChat: (a: { agentId: string; chatId: string; prompt: string; history: AgentChatHistoryMessage[]; attachments: string[] }) =>
    command('agent_ask_for_chat', {
      agentId: a.agentId,
      chatId: a.chatId,
      prompt: a.prompt,
      history: a.history,
      attachments: a.attachments,
    }),
  listModels: (agentId: string) => command('agent_list_provider_models', { agentId }),
  pickAttachments: () => command('agent_pick_attachments', {}),
  registerPaths: (paths: string[]) => command('agent_register_attachment_paths', { paths }),
  resolve: (requestId: string, result: AgentBridgeCommandResult) => command('agent_bridge_resolve', { requestId, result }),
  entryExists: (absolutePath: string) => command('path_entry_exists', { absolutePath }),
  chatCreate: (id: string, contextId: string, agentId: string, title: string) =>
    mutation({ name: 'aiChat.create', args: { id, contextId, agentId, title } }),
  messageCreate: (id: string, chatId: string, role: 'user' | 'assistant', content: string) =>
    mutation({ name: 'aiChatMessage.create', args: { id, chatId, role, content } }),
  setModel: (id: string, model: string) => mutation({ name: 'aiAgent.setModel', args: { id, model } }),
};
